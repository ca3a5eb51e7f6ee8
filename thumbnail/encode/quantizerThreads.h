// SPDX-License-Identifier: GPL-3.0-or-later
// How many threads the quantizer may use for the calling thread's work: libimagequant spreads its
// loops over an OpenMP team, and each thread that calls it keeps a team of its own. The setting
// belongs to the calling thread, so any thread may call this at any time.
#pragma once

namespace thumbnail {

// The calling thread's later quantizations run on that thread alone. A thumbnail-sized canvas
// quantizes no faster on a team of worker threads, and the server renders on one thread per
// connection, so hundreds of connections would otherwise mean thousands of idle workers.
void QuantizeOnCallingThread();

}  // namespace thumbnail
