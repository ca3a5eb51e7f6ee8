// SPDX-License-Identifier: GPL-3.0-or-later
#include "thumbnail/image/imageJpegMarkers.h"

#include <algorithm>
#include <cstring>
#include <utility>

#include "thumbnail/image/exif.h"

namespace thumbnail {

namespace {

// Collects the Exif orientation and the ICC profile pieces from segments passed one at a time to
// Add, then joins the pieces in TakeIccProfile. Add checks each piece on arrival, and a bad one
// sets icc_broken_ for good. TakeIccProfile must come after the last segment, since it empties the
// store.
constexpr int kApp1 = 0xE1;
constexpr int kApp2 = 0xE2;
constexpr uint8_t kExifId[6] = {'E', 'x', 'i', 'f', 0, 0};
constexpr uint8_t kIccId[12] = {'I', 'C', 'C', '_', 'P', 'R', 'O', 'F', 'I', 'L', 'E', 0};

bool StartsWith(std::span<const uint8_t> payload, const uint8_t* id, size_t length) {
  return payload.size() >= length && std::memcmp(payload.data(), id, length) == 0;
}

}  // namespace

void JpegMetadata::Add(int marker, std::span<const uint8_t> payload) {
  // A later Exif segment fails this test and is dropped by the marker check below.
  if (marker == kApp1 && !saw_exif_ && StartsWith(payload, kExifId, sizeof kExifId)) {
    saw_exif_ = true;
    orientation_ = ExifOrientation(payload);
    return;
  }
  if (marker != kApp2 || icc_broken_ || !StartsWith(payload, kIccId, sizeof kIccId)) return;
  // After the name: the chunk's sequence number (from 1) and the number of chunks.
  if (payload.size() < sizeof kIccId + 2) {
    icc_broken_ = true;
    return;
  }
  int sequence = payload[sizeof kIccId];
  int count = payload[sizeof kIccId + 1];
  // The first chunk fixes the count. A count of 0 is refused below, as no sequence fits 1 to 0.
  if (icc_count_ == 0) icc_count_ = count;
  bool repeated = std::any_of(icc_chunks_.begin(), icc_chunks_.end(),
                              [&](const Chunk& chunk) { return chunk.sequence == sequence; });
  // After chunk 1 of 3, a chunk marked 2 of 4 or a second 1 of 3 discards the profile.
  if (count != icc_count_ || sequence < 1 || sequence > count || repeated) {
    icc_broken_ = true;
    icc_chunks_.clear();
    return;
  }
  std::span<const uint8_t> data = payload.subspan(sizeof kIccId + 2);
  icc_chunks_.push_back({sequence, std::vector<uint8_t>(data.begin(), data.end())});
}

std::vector<uint8_t> JpegMetadata::TakeIccProfile() {
  std::vector<Chunk> chunks = std::move(icc_chunks_);
  icc_chunks_.clear();
  // Sequences are distinct and within 1 to icc_count_, so equal sizes prove none is missing:
  // chunks 3 and 1 of 3 give 2, not 3.
  if (icc_broken_ || icc_count_ == 0 || static_cast<int>(chunks.size()) != icc_count_) return {};
  std::vector<const Chunk*> ordered;
  // Sorting pointers leaves the chunk data in place; `chunks` must not change while they are used.
  for (const Chunk& chunk : chunks) ordered.push_back(&chunk);
  std::sort(ordered.begin(), ordered.end(),
            [](const Chunk* a, const Chunk* b) { return a->sequence < b->sequence; });
  std::vector<uint8_t> profile;
  for (const Chunk* chunk : ordered) {
    profile.insert(profile.end(), chunk->data.begin(), chunk->data.end());
  }
  return profile;
}

}  // namespace thumbnail
