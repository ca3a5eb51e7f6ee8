// SPDX-License-Identifier: GPL-3.0-or-later
// Reads the fields of a codec's parameter sets: fixed-width bits, exp-Golomb numbers and AV1's
// variable-length ones, most significant bit first, from a payload whose emulation prevention
// bytes are removed into a buffer of bounded size. Every read past the end fails the reader
// instead of reading on. One reader per parse; nothing is shared.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

namespace thumbnail {

class BitReader {
 public:
  explicit BitReader(std::span<const uint8_t> bytes) : bytes_(bytes) {}

  // `count` bits (at most 32) as a number; 0 once the reader has failed.
  uint32_t Bits(int count);
  bool Flag() { return Bits(1) != 0; }
  void Skip(uint64_t count);
  // ue(v): an unsigned exp-Golomb number; a prefix of more than 31 zeros fails the reader.
  uint32_t Golomb();
  // se(v).
  int32_t SignedGolomb();
  // AV1's uvlc().
  uint32_t Uvlc();

  // False once any read went past the end or met a malformed number.
  bool ok() const { return ok_; }

 private:
  std::span<const uint8_t> bytes_;
  uint64_t at_ = 0;  // in bits
  bool ok_ = true;
};

// The payload of an H.264 or HEVC NAL unit with its emulation prevention bytes (the 3 of each
// 00 00 03) removed, as much of it as fits `into`; returns the bytes written.
size_t RemoveEmulationPrevention(std::span<const uint8_t> nal, std::span<uint8_t> into);

}  // namespace thumbnail
