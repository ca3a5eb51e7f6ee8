// SPDX-License-Identifier: GPL-3.0-or-later
// How many threads libimagequant may use for the calling thread's work: it spreads its loops over
// an OpenMP team, and each thread that calls it keeps a team of its own. The setting belongs to
// the calling thread, so any thread may call this at any time.
#pragma once

namespace imagequant {

// The calling thread's later quantizations run on that thread alone. A thumbnail-sized picture
// quantizes no faster on a team of worker threads, and a server that quantizes on one thread per
// connection would otherwise keep thousands of idle workers for hundreds of connections.
void QuantizeOnCallingThread();

}  // namespace imagequant
