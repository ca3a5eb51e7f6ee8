// SPDX-License-Identifier: GPL-3.0-or-later
// What libjpeg's memory manager counts for decoding a frame, told from its header: the figure a
// decompressor's max_memory_to_use must reach for the library to take the file, and what it holds.
// Stateless; safe from any thread.
#pragma once

#include <cstdint>
#include <cstdio>
// jpeglib.h needs FILE and size_t declared first.
#include <jpeglib.h>

namespace thumbnail {

struct JpegLibraryBytes {
  // Its pools, tables and row buffers: what any decompressor of the frame holds.
  uint64_t working = 0;
  // The whole image as coefficient blocks, for a file of more than one scan; 0 for one scan.
  uint64_t coefficients = 0;
};

// For a decompressor whose header is read and whose output is configured (colour space,
// upsampling, jpeg_calc_output_dimensions), decoding without scaling or block smoothing. The
// library refuses the file when max_memory_to_use is below the sum, and holds no more.
JpegLibraryBytes CountJpegLibraryBytes(const jpeg_decompress_struct& cinfo);

}  // namespace thumbnail
