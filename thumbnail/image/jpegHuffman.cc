// SPDX-License-Identifier: GPL-3.0-or-later
#include "thumbnail/image/jpegHuffman.h"

#include <utility>

namespace thumbnail {

namespace huffman_detail {

// Turns JPEG Huffman code counts into look-up arrays and prepares a scan's entropy-coded bytes for
// decoding. Build first derives the code range of each length, then fills the prefix arrays from
// those ranges, with BuildSkips adding one for AC tables; DecodeLong searches the ranges directly
// for codes too long for fast_. On the data side, FindEntropyEnd gives the size that Unstuff then
// compacts in place, recording restart boundaries as bit offsets.
const std::array<uint8_t, 80> kNaturalOrder = {
    0,  1,  8,  16, 9,  2,  3,  10, 17, 24, 32, 25, 18, 11, 4,  5,  12, 19, 26, 33,
    40, 48, 41, 34, 27, 20, 13, 6,  7,  14, 21, 28, 35, 42, 49, 56, 57, 50, 43, 36,
    29, 22, 15, 23, 30, 37, 44, 51, 58, 59, 52, 45, 38, 31, 39, 46, 53, 60, 61, 54,
    47, 55, 62, 63, 63, 63, 63, 63, 63, 63, 63, 63, 63, 63, 63, 63, 63, 63, 63, 63};

}  // namespace huffman_detail

bool HuffTable::Build(const uint8_t counts[17], const uint8_t symbols[256], bool dc) {
  // Canonical codes: each length's codes follow the previous length's, shifted one bit.
  int total = 0;
  int32_t code = 0;
  for (int length = 1; length <= 16; ++length) {
    const int count = counts[length];
    total += count;
    if (total > 256) return false;
    // Added to a code of this length, the offset gives its index in symbols_. With two codes of
    // length 2 and three of length 3, the latter start at code 4 and index 2, so their offset is
    // -2 and code 5 finds symbols_[3].
    value_offset_[static_cast<size_t>(length)] = (total - count) - code;
    code += count;
    if (code > (1 << length)) return false;
    max_code_[static_cast<size_t>(length)] = count != 0 ? code - 1 : -1;
    code <<= 1;
  }
  for (int i = 0; i < total; ++i) {
    // A DC symbol is the number of extra bits DecodeBlock takes, so this bound keeps it within the
    // 16 that Take allows.
    if (dc && symbols[i] > 15) return false;
    symbols_[static_cast<size_t>(i)] = symbols[i];
  }
  for (uint32_t prefix = 0; prefix < fast_.size(); ++prefix) {
    fast_[prefix] = 0;
    for (int length = 1; length <= kFastBits; ++length) {
      const auto head = static_cast<int32_t>(prefix >> (kFastBits - length));
      // Comparing with the largest code is enough because lengths are tried in rising order: a
      // head below this length's first code would already have matched a shorter one. The -1 of an
      // unused length matches nothing.
      if (head <= max_code_[static_cast<size_t>(length)]) {
        const uint8_t symbol = symbols_[static_cast<size_t>(
            (head + value_offset_[static_cast<size_t>(length)]) & 0xFF)];
        fast_[prefix] = static_cast<uint16_t>(length << 8 | symbol);
        break;
      }
    }
    // With its extra bits, when they follow within the prefix.
    coefficients_[prefix] = Coefficient{0, 0, 0};
    const uint16_t entry = fast_[prefix];
    if (entry == 0) continue;
    const int length = entry >> 8, symbol = entry & 0xFF, size = symbol & 15;
    // The length left at 0 sends DecodeBlock to Decode and Take instead.
    if (length + size > kFastBits) continue;
    int16_t value = 0;
    if (size != 0) {
      // For a 4-bit code of size 3 the shift is 11 - 4 - 3 = 4 and the mask 7; extra bits 010 give
      // 2, which Extend turns into -5.
      const uint32_t extra = (prefix >> (kFastBits - length - size)) & ((1u << size) - 1);
      value = static_cast<int16_t>(huffman_detail::Extend(extra, size));
    }
    coefficients_[prefix] =
        Coefficient{value, static_cast<uint8_t>(length + size), static_cast<uint8_t>(symbol)};
  }
  if (!dc) BuildSkips();
  return true;
}

// Walks each prefix code by code until one does not fit whole, the block ends or the advance would
// outgrow its field. It reads the ranges and symbols_, so Build must have filled them.
void HuffTable::BuildSkips() {
  for (uint32_t prefix = 0; prefix < skips_.size(); ++prefix) {
    int used = 0, advance = 0;
    bool end = false;
    while (!end) {
      // The code starting `used` bits in, when it and its extra bits lie within the prefix.
      int length = 0, symbol = 0;
      for (int l = 1; used + l <= kSkipBits; ++l) {
        const auto head =
            static_cast<int32_t>((prefix >> (kSkipBits - used - l)) & ((1u << l) - 1));
        if (head <= max_code_[static_cast<size_t>(l)]) {
          length = l;
          symbol =
              symbols_[static_cast<size_t>((head + value_offset_[static_cast<size_t>(l)]) & 0xFF)];
          break;
        }
      }
      const int run = symbol >> 4, size = symbol & 15;
      if (length == 0 || used + length + size > kSkipBits) break;
      // A run past the block's end is left to the look-up of one code.
      const int step = size != 0 ? run + 1 : run == 15 ? 16 : 1;
      if (advance + step > 63) break;
      used += length + size;
      advance += step;
      end = size == 0 && run != 15;
    }
    // A 4-bit end-of-block code at the top gives used 4, advance 1 and the end flag: 0x414.
    skips_[prefix] = static_cast<uint16_t>(used | advance << 4 | (end ? 0x400 : 0));
  }
}

bool HuffTable::DecodeLong(uint64_t bits, int* length, int* symbol) const {
  // Shorter lengths need no test, since Decode comes here only when fast_ found no code within
  // kFastBits.
  for (int l = kFastBits + 1; l <= 16; ++l) {
    const auto code = static_cast<int32_t>(bits >> (64 - l));
    if (code <= max_code_[static_cast<size_t>(l)]) {
      *length = l;
      *symbol =
          symbols_[static_cast<size_t>((code + value_offset_[static_cast<size_t>(l)]) & 0xFF)];
      return true;
    }
  }
  return false;
}

namespace {

bool IsRestart(uint8_t marker) { return marker >= 0xD0 && marker <= 0xD7; }

}  // namespace

ptrdiff_t FindEntropyEnd(std::span<const uint8_t> raw, bool restarts) {
  size_t i = 0;
  while (i < raw.size()) {
    const void* found = std::memchr(raw.data() + i, 0xFF, raw.size() - i);
    if (found == nullptr) return -1;
    const size_t at = static_cast<size_t>(static_cast<const uint8_t*>(found) - raw.data());
    size_t next = at + 1;
    while (next < raw.size() && raw[next] == 0xFF) ++next;
    // A run of 0xFF reaching the end does not show yet whether a marker or a stuffed zero follows.
    if (next == raw.size()) return -1;
    if (raw[next] != 0 && !(restarts && IsRestart(raw[next]))) return static_cast<ptrdiff_t>(at);
    i = next + 1;
  }
  return -1;
}

bool Unstuff(size_t size, bool restarts, EntropyData* data) {
  uint8_t* bytes = data->bytes.data();
  data->interval_begin.clear();
  data->interval_end.clear();
  if (restarts) data->interval_begin.push_back(0);
  int expected = 0;
  size_t in = 0, out = 0;
  while (in < size) {
    const void* found = std::memchr(bytes + in, 0xFF, size - in);
    const size_t at =
        found ? static_cast<size_t>(static_cast<const uint8_t*>(found) - bytes) : size;
    // Output never gets ahead of input, as each escape or marker only shrinks the data, but the
    // two ranges can overlap.
    std::memmove(bytes + out, bytes + in, at - in);
    out += at - in;
    if (at == size) break;
    size_t next = at + 1;
    while (next < size && bytes[next] == 0xFF) ++next;
    if (next == size) break;  // fill bytes before the end marker
    if (bytes[next] == 0) {
      // 0xFF 0xFF .. 0x00 is one data byte to libjpeg's careful reader, but a marker to its fast
      // one, which then leaves what it decoded in the blocks: which of them reads it depends on
      // how full libjpeg's input buffer is. No encoder writes it.
      if (next != at + 1) return false;
      bytes[out++] = 0xFF;
    } else {
      if (!restarts || bytes[next] != 0xD0 + expected) return false;
      expected = (expected + 1) % 8;
      // The marker itself is dropped, so one interval ends at the very bit where the next begins:
      // after 10 bytes of output, both are 80.
      const uint64_t bit = uint64_t{out} * 8;
      data->interval_end.push_back(bit);
      data->interval_begin.push_back(bit);
    }
    in = next + 1;
  }
  data->bits = uint64_t{out} * 8;
  if (restarts) data->interval_end.push_back(data->bits);
  // Compaction leaves old bytes after the data; clearing them along with the padding makes
  // read-ahead see zeros.
  std::memset(bytes + out, 0, data->bytes.size() - out);
  return true;
}

bool UnstuffCopy(std::span<const uint8_t> raw, bool restarts, EntropyData* data) {
  if (!data->bytes.Allocate(raw.size() + kEntropyPadding)) return false;
  // An empty span may have a null pointer, which memcpy does not accept even for zero bytes.
  if (!raw.empty()) std::memcpy(data->bytes.data(), raw.data(), raw.size());
  return Unstuff(raw.size(), restarts, data);
}

}  // namespace thumbnail
