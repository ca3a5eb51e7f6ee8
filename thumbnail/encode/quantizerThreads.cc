// SPDX-License-Identifier: GPL-3.0-or-later
#include "thumbnail/encode/quantizerThreads.h"

// libimagequant runs on GNU OpenMP; the one call we need from its runtime, declared here so that
// any compiler can build this file without that compiler's own OpenMP headers.
extern "C" void omp_set_num_threads(int count);

namespace thumbnail {

void QuantizeOnCallingThread() { omp_set_num_threads(1); }

}  // namespace thumbnail
