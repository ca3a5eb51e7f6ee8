// SPDX-License-Identifier: GPL-3.0-or-later
// libjpeg-turbo counts every block it takes from the system: small objects come from pools that
// each carry a header and some slack beyond what was asked, large ones carry a header and room
// to align, and it checks max_memory_to_use once only, when it allocates the coefficient arrays
// of a multi-scan file: what it holds by then plus those arrays must fit. Every row buffer is
// allocated before that check, and what comes after (Huffman tables) fits the pools' slack.
#include "thumbnail/image/jpegMemory.h"

#include <algorithm>

#include "base/saturating.h"

namespace thumbnail {

namespace {

using base::SaturatingAdd;
using base::SaturatingMultiply;

// The manager itself, the first pools' slack (1600 bytes permanent, 16000 for the image), the
// tables and the modules' state objects with room for a YCCK file's colour tables, and the
// unused slack of the last image pool.
constexpr uint64_t kFixedBytes = uint64_t{32} << 10;
// A block's header and its alignment, rounded up.
constexpr uint64_t kBlockOverhead = 64;
// Each image pool after the first has this much slack beyond the object it was made for.
constexpr uint64_t kPoolSlack = 5000;
// Rows of samples are padded to this many; row pointers take whole alignment units.
constexpr uint64_t kSampleAlignment = 64;
constexpr uint64_t kAlignment = 32;

uint64_t RoundUp(uint64_t n, uint64_t factor) {
  if (factor == 0) return n;
  return SaturatingMultiply(n / factor + (n % factor != 0 ? 1 : 0), factor);
}

// An array of `rows` rows of `row_bytes` each, as the library allocates it: the rows in a large
// block, their pointers as a small object. A small object that does not fit the pool in use
// leaves that pool's rest, less than itself and less than the slack, unused.
uint64_t ArrayBytes(uint64_t rows, uint64_t row_bytes) {
  const uint64_t pointers = RoundUp(SaturatingMultiply(rows, sizeof(void*)), kAlignment);
  const uint64_t small = SaturatingAdd(pointers, std::min(pointers, kPoolSlack) + kBlockOverhead);
  return SaturatingAdd(SaturatingAdd(SaturatingMultiply(rows, row_bytes), kBlockOverhead), small);
}

uint64_t SampleArrayBytes(uint64_t rows, uint64_t samples) {
  return ArrayBytes(rows, RoundUp(samples, kSampleAlignment));
}

// The main controller's rows for a component: one row group of 8 rows per vertical sample, the
// width of its blocks.
uint64_t MainBufferBytes(const jpeg_component_info& component) {
  const uint64_t rows = static_cast<uint64_t>(component.v_samp_factor) * DCTSIZE;
  return SampleArrayBytes(rows, uint64_t{component.width_in_blocks} * DCTSIZE);
}

// The upsampler's rows for a subsampled component: a row group of the output width, rounded
// up to whole groups. A component at full size is passed on without one.
uint64_t UpsampleBufferBytes(const jpeg_decompress_struct& cinfo,
                             const jpeg_component_info& component) {
  if (component.h_samp_factor == cinfo.max_h_samp_factor &&
      component.v_samp_factor == cinfo.max_v_samp_factor) {
    return 0;
  }
  const auto max_h = static_cast<uint64_t>(std::max(cinfo.max_h_samp_factor, 1));
  return SampleArrayBytes(static_cast<uint64_t>(cinfo.max_v_samp_factor),
                          RoundUp(cinfo.output_width, max_h));
}

// The coefficient controller's whole-image array for a component, padded to whole MCUs.
uint64_t CoefficientBytes(const jpeg_component_info& component) {
  const uint64_t across =
      RoundUp(component.width_in_blocks, static_cast<uint64_t>(component.h_samp_factor));
  const uint64_t down =
      RoundUp(component.height_in_blocks, static_cast<uint64_t>(component.v_samp_factor));
  return ArrayBytes(down, SaturatingMultiply(across, sizeof(JBLOCK)));
}

}  // namespace

JpegLibraryBytes CountJpegLibraryBytes(const jpeg_decompress_struct& cinfo) {
  JpegLibraryBytes bytes;
  bytes.working = kFixedBytes;
  const bool multiple_scans = jpeg_has_multiple_scans(const_cast<j_decompress_ptr>(&cinfo));
  for (int i = 0; i < cinfo.num_components; ++i) {
    const jpeg_component_info& component = cinfo.comp_info[i];
    bytes.working = SaturatingAdd(bytes.working, MainBufferBytes(component));
    bytes.working = SaturatingAdd(bytes.working, UpsampleBufferBytes(cinfo, component));
    if (multiple_scans) {
      bytes.coefficients = SaturatingAdd(bytes.coefficients, CoefficientBytes(component));
    }
  }
  return bytes;
}

}  // namespace thumbnail
