// SPDX-License-Identifier: GPL-3.0-or-later
// Baseline Huffman decoding of a JPEG scan, from its entropy-coded data unstuffed into one buffer:
// code tables read as libjpeg reads them, the layout of an MCU, and the decoding of one MCU from a
// state (a bit position and the DC predictions). Tables and layouts are built once and then read
// by many threads at once; a state belongs to the thread decoding from it.
#pragma once

#include <array>
#include <cstdint>
#include <cstring>
#include <span>
#include <vector>

#include "thumbnail/image/pageBuffer.h"

namespace thumbnail {

// Zero bytes after the data, so that decoding can read ahead past its end (up to a whole MCU's
// worth of codes) before it checks where it is.
constexpr size_t kEntropyPadding = 4096;

class HuffTable {
 public:
  // From a DHT's 16 code counts and its symbols; false for a table libjpeg would refuse.
  bool Build(const uint8_t counts[17], const uint8_t symbols[256], bool dc);

  // An AC code and its extra bits read in one look-up, where both fit in the first kFastBits
  // bits: their length (0 when they do not fit), the run, the size and the coefficient.
  struct Coefficient {
    int16_t value;
    uint8_t length;
    uint8_t symbol;  // run << 4 | size
  };
  static constexpr int kFastBits = 11;
  const Coefficient& Look(uint64_t bits) const { return coefficients_[bits >> (64 - kFastBits)]; }

  // For decoding that only moves on: as many AC codes with their extra bits as fit whole in the
  // first kSkipBits bits, in one look-up. Bits 0-3 are their length (0 when none fits), bits 4-9
  // how far they move the coefficient index (one more when the last ends the block), bit 10 set
  // when it does.
  static constexpr int kSkipBits = 12;
  uint16_t LookSkip(uint64_t bits) const { return skips_[bits >> (64 - kSkipBits)]; }

  // The code at the top of `bits` (at least 16 valid bits): its length and symbol. False for a
  // bit string that starts no code.
  bool Decode(uint64_t bits, int* length, int* symbol) const {
    const uint16_t entry = fast_[bits >> (64 - kFastBits)];
    if (entry != 0) {
      *length = entry >> 8;
      *symbol = entry & 0xFF;
      return true;
    }
    return DecodeLong(bits, length, symbol);
  }

 private:
  bool DecodeLong(uint64_t bits, int* length, int* symbol) const;
  void BuildSkips();

  // By the code's first kFastBits bits: its length << 8 | symbol, 0 for a longer code.
  std::array<uint16_t, 1 << kFastBits> fast_{};
  std::array<int32_t, 18> max_code_{};  // the largest code of each length, -1 for none
  std::array<int32_t, 18> value_offset_{};
  std::array<uint8_t, 256> symbols_{};
  std::array<Coefficient, 1 << kFastBits> coefficients_{};
  std::array<uint16_t, 1 << kSkipBits> skips_{};
};

// How the blocks of one MCU are coded, in their order within it.
struct ScanLayout {
  static constexpr int kMaxBlocks = 10;
  static constexpr int kMaxComponents = 4;

  int components = 0;  // in the scan
  int blocks_in_mcu = 0;
  std::array<uint8_t, kMaxBlocks> block_component{};  // index into the scan's components
  std::array<const HuffTable*, kMaxBlocks> dc{}, ac{};
  uint32_t mcus_per_row = 0;
  uint32_t mcu_rows = 0;
  uint32_t mcu_width = 0;         // in pixels
  uint32_t restart_interval = 0;  // MCUs per interval; 0 without restarts

  uint64_t total_mcus() const { return uint64_t{mcus_per_row} * mcu_rows; }
  size_t mcu_coefficients() const { return static_cast<size_t>(blocks_in_mcu) * 64; }
};

// Where decoding stands at the start of an MCU. DC predictions are kept modulo 2^16, which is
// all that the stored 16-bit coefficients show of libjpeg's wrapping int arithmetic.
struct McuState {
  uint64_t bit = 0;
  std::array<uint16_t, ScanLayout::kMaxComponents> dc{};

  friend bool operator==(const McuState&, const McuState&) = default;
};

// The unstuffed data of a scan and where its restart intervals begin and end, in bits.
struct EntropyData {
  PageBuffer bytes;  // the data, then kEntropyPadding zero bytes
  uint64_t bits = 0;
  std::vector<uint64_t> interval_begin, interval_end;  // empty without restarts
};

// The offset of the marker that ends the entropy-coded data at the start of `raw` (with the fill
// bytes 0xFF before it), as libjpeg's bit reader finds it: 0xFF 0x00 is a data byte 0xFF, runs
// of 0xFF collapse, and restart markers are part of the data when `restarts` is set. -1 when
// `raw` ends first.
ptrdiff_t FindEntropyEnd(std::span<const uint8_t> raw, bool restarts);

// Undoes in place the byte stuffing of the first `size` bytes of data->bytes (the data up to
// where FindEntropyEnd says it ends; the buffer holds kEntropyPadding bytes more), and splits it
// at its restart markers. False when they are not RST0, RST1, ... in turn, or when fill bytes
// 0xFF come before a stuffed zero.
bool Unstuff(size_t size, bool restarts, EntropyData* data);
// The same for a copy of `raw`.
bool UnstuffCopy(std::span<const uint8_t> raw, bool restarts, EntropyData* data);

namespace huffman_detail {

// Zigzag order to natural order, with 16 entries of 63 after it: a run that overshoots the block
// lands on its last coefficient, as in libjpeg.
extern const std::array<uint8_t, 80> kNaturalOrder;

// Reads bits from the top of a 64-bit buffer, refilled a byte at a time from the data: after a
// refill at least 56 bits are valid, enough for a code and its extra bits.
struct BitReader {
  const uint8_t* data;
  const uint8_t* next;  // the first byte not yet in the buffer
  uint64_t buffer = 0;  // valid bits at the top, zeros below
  unsigned valid = 0;

  BitReader(const uint8_t* bytes, uint64_t bit) : data(bytes), next(bytes + (bit >> 3)) {
    Refill();
    Skip(static_cast<unsigned>(bit & 7));
  }
  void Refill() {
    uint64_t word;
    std::memcpy(&word, next, sizeof word);
    buffer |= __builtin_bswap64(word) >> valid;
    next += (63 - valid) >> 3;
    valid |= 56;
  }
  void Skip(unsigned bits) {
    buffer <<= bits;
    valid -= bits;
  }
  // The next `bits` bits (1 to 16) as a number.
  uint32_t Take(unsigned bits) {
    const auto value = static_cast<uint32_t>(buffer >> (64 - bits));
    Skip(bits);
    return value;
  }
  uint64_t position() const { return static_cast<uint64_t>(next - data) * 8 - valid; }
};

inline int32_t Extend(uint32_t value, int size) {
  return value < (1u << (size - 1)) ? static_cast<int32_t>(value) - (1 << size) + 1
                                    : static_cast<int32_t>(value);
}

// Moves past the AC codes of one block, several codes a look-up where they fit.
inline bool SkipAc(const HuffTable& ac, BitReader& bits) {
  int k = 1;
  while (k < 64) {
    if (bits.valid < 32) bits.Refill();
    const uint16_t skip = ac.LookSkip(bits.buffer);
    const int advance = (skip >> 4) & 63;
    if ((skip & 15) != 0 && k + advance <= 64) {
      bits.Skip(skip & 15u);
      if ((skip & 0x400) != 0) return true;
      k += advance;
      continue;
    }
    int length = 0, symbol = 0;
    if (!ac.Decode(bits.buffer, &length, &symbol)) return false;
    bits.Skip(static_cast<unsigned>(length + (symbol & 15)));
    if ((symbol & 15) != 0) {
      k += (symbol >> 4) + 1;
    } else {
      if ((symbol >> 4) != 15) return true;
      k += 16;
    }
  }
  return true;
}

template <bool kStore>
inline bool DecodeBlock(const HuffTable& dc, const HuffTable& ac, BitReader& bits,
                        uint16_t* prediction, int16_t* block) {
  if (bits.valid < 32) bits.Refill();
  int length = 0, symbol = 0;
  if (!dc.Decode(bits.buffer, &length, &symbol)) return false;
  bits.Skip(static_cast<unsigned>(length));
  int32_t diff = 0;
  if (symbol != 0) diff = Extend(bits.Take(static_cast<unsigned>(symbol)), symbol);
  *prediction = static_cast<uint16_t>(*prediction + static_cast<uint32_t>(diff));
  if constexpr (!kStore) {
    return SkipAc(ac, bits);
  } else {
    block[0] = static_cast<int16_t>(*prediction);
  }
  for (int k = 1; k < 64; ++k) {
    if (bits.valid < 32) bits.Refill();
    const HuffTable::Coefficient& fast = ac.Look(bits.buffer);
    if (fast.length != 0) {
      bits.Skip(fast.length);
      if ((fast.symbol & 15) != 0) {
        k += fast.symbol >> 4;
        if constexpr (kStore) block[kNaturalOrder[static_cast<size_t>(k)]] = fast.value;
      } else {
        if ((fast.symbol >> 4) != 15) break;
        k += 15;
      }
      continue;
    }
    if (!ac.Decode(bits.buffer, &length, &symbol)) return false;
    bits.Skip(static_cast<unsigned>(length));
    const int run = symbol >> 4, size = symbol & 15;
    if (size != 0) {
      k += run;
      const uint32_t value = bits.Take(static_cast<unsigned>(size));
      if constexpr (kStore) {
        block[kNaturalOrder[static_cast<size_t>(k)]] = static_cast<int16_t>(Extend(value, size));
      }
    } else {
      if (run != 15) break;
      k += 15;
    }
  }
  return true;
}

}  // namespace huffman_detail

// Decodes the MCU at `state` and moves the state past it; with kStore, writes its blocks (64
// coefficients each, natural order) into `blocks`, which the caller has zeroed. False on a bit
// string that is no code; the state is then undefined.
template <bool kStore>
inline bool DecodeMcu(const ScanLayout& layout, const uint8_t* data, McuState* state,
                      int16_t* blocks) {
  huffman_detail::BitReader bits(data, state->bit);
  for (int b = 0; b < layout.blocks_in_mcu; ++b) {
    const size_t block = static_cast<size_t>(b);
    if (!huffman_detail::DecodeBlock<kStore>(*layout.dc[block], *layout.ac[block], bits,
                                             &state->dc[layout.block_component[block]],
                                             kStore ? blocks + 64 * block : nullptr)) {
      return false;
    }
  }
  state->bit = bits.position();
  return true;
}

}  // namespace thumbnail
