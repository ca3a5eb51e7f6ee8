// SPDX-License-Identifier: GPL-3.0-or-later
#include "thumbnail/video/bitReader.h"

namespace thumbnail {

// Decodes bit fields, with both variable-length formats built on the one bounded bit-by-bit read.
// A failure latches: later reads return 0 and move nothing. A parser can therefore read many
// fields and check ok() once before using them.
uint32_t BitReader::Bits(int count) {
  if (!ok_ || count < 0 || count > 32 || at_ + static_cast<uint64_t>(count) > bytes_.size() * 8) {
    ok_ = false;
    return 0;
  }
  uint32_t value = 0;
  for (int i = 0; i < count; ++i, ++at_) {
    value = value << 1 | ((bytes_[at_ / 8] >> (7 - at_ % 8)) & 1);
  }
  return value;
}

void BitReader::Skip(uint64_t count) {
  // Compared with what is left, not added to the position, so a huge count cannot wrap past the
  // check.
  if (!ok_ || count > bytes_.size() * 8 - at_) {
    ok_ = false;
    return;
  }
  at_ += count;
}

uint32_t BitReader::Golomb() {
  int zeros = 0;
  while (ok_ && Bits(1) == 0) {
    if (++zeros > 31) ok_ = false;
  }
  if (!ok_) return 0;
  // 2^zeros - 1 + the next `zeros` bits, which stays below 2^32 for at most 31 zeros.
  return static_cast<uint32_t>((uint64_t{1} << zeros) - 1 + Bits(zeros));
}

int32_t BitReader::SignedGolomb() {
  // Codes 1, 2, 3, 4 give 1, -1, 2, -2.
  const uint32_t code = Golomb();
  const int64_t magnitude = (int64_t{code} + 1) / 2;
  return static_cast<int32_t>(code % 2 == 1 ? magnitude : -magnitude);
}

uint32_t BitReader::Uvlc() {
  int zeros = 0;
  while (ok_ && Bits(1) == 0) {
    if (++zeros >= 32) ok_ = false;
  }
  if (!ok_) return 0;
  return static_cast<uint32_t>((uint64_t{1} << zeros) - 1 + Bits(zeros));
}

size_t RemoveEmulationPrevention(std::span<const uint8_t> nal, std::span<uint8_t> into) {
  size_t written = 0;
  int zeros = 0;
  for (size_t i = 0; i < nal.size() && written < into.size(); ++i) {
    // 00 00 03 01 yields 00 00 01; the zero count restarts after the dropped 3.
    if (zeros >= 2 && nal[i] == 3) {
      zeros = 0;
      continue;
    }
    zeros = nal[i] == 0 ? zeros + 1 : 0;
    into[written++] = nal[i];
  }
  return written;
}

}  // namespace thumbnail
