// SPDX-License-Identifier: GPL-3.0-or-later
// What the JPEG decoder keeps of a file's APP1 and APP2 segments: the orientation of the first
// "Exif" segment and the chunks of an embedded "ICC_PROFILE". Segments are hostile input; a broken
// one is ignored, never an error. One per decoder, used on one thread.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

namespace thumbnail {

class JpegMetadata {
 public:
  // One segment's payload (after its length field) with its marker (0xE1 for APP1), in file
  // order; segments of other markers are ignored.
  void Add(int marker, std::span<const uint8_t> payload);

  // 1 to 8; 1 when no "Exif" segment came or the first one is broken.
  int orientation() const { return orientation_; }

  // The profile's chunks joined in their sequence order, handed over once (the chunks are let go).
  // Empty when there are none, or when they do not agree on their count, one is missing, or one
  // comes twice.
  std::vector<uint8_t> TakeIccProfile();

 private:
  struct Chunk {
    int sequence;
    std::vector<uint8_t> data;
  };

  bool saw_exif_ = false;
  int orientation_ = 1;
  int icc_count_ = 0;
  bool icc_broken_ = false;
  std::vector<Chunk> icc_chunks_;
};

}  // namespace thumbnail
