// SPDX-License-Identifier: GPL-3.0-or-later
#include "base/base64.h"

#include <array>
#include <cstdint>

namespace base {

namespace {

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr uint8_t kNotInAlphabet = 0xff;

constexpr std::array<uint8_t, 256> MakeDecodeMap() {
  std::array<uint8_t, 256> map{};
  for (auto& value : map) value = kNotInAlphabet;
  for (uint8_t i = 0; i < 64; i++) map[static_cast<uint8_t>(kAlphabet[i])] = i;
  return map;
}
constexpr std::array<uint8_t, 256> kDecodeMap = MakeDecodeMap();

bool IsLineBreak(char c) { return c == '\n' || c == '\r'; }

std::unexpected<Error> CorruptAt(size_t offset) {
  return Fail("illegal base64 data at input byte " + std::to_string(offset));
}

// One group of up to four characters starting at *at, appended to out as up to three bytes.
// Returns false at the clean end of the input; *at moves past what the group used.
Result<bool> DecodeQuantum(std::string_view text, size_t* at, std::string& out) {
  uint8_t values[4] = {0, 0, 0, 0};
  size_t count = 4;
  size_t& si = *at;
  for (size_t j = 0; j < 4;) {
    if (si == text.size()) {
      if (j == 0) return false;
      return CorruptAt(si - j);
    }
    const char in = text[si++];
    const uint8_t value = kDecodeMap[static_cast<uint8_t>(in)];
    if (value != kNotInAlphabet) {
      values[j++] = value;
      continue;
    }
    if (IsLineBreak(in)) continue;
    if (in != '=') return CorruptAt(si - 1);
    if (j < 2) return CorruptAt(si - 1);  // fill may only replace the third or fourth character
    if (j == 2) {                         // a second "=" must follow
      while (si < text.size() && IsLineBreak(text[si])) si++;
      if (si == text.size()) return CorruptAt(text.size());
      if (text[si] != '=') return CorruptAt(si - 1);
      si++;
    }
    while (si < text.size() && IsLineBreak(text[si])) si++;
    if (si < text.size()) return CorruptAt(si);  // nothing may follow the fill
    count = j;
    break;
  }
  const uint32_t bits = uint32_t{values[0]} << 18 | uint32_t{values[1]} << 12 |
                        uint32_t{values[2]} << 6 | uint32_t{values[3]};
  // Bits of the last character beyond the data are dropped, zero or not.
  const char bytes[3] = {static_cast<char>(bits >> 16), static_cast<char>(bits >> 8),
                         static_cast<char>(bits)};
  out.append(bytes, count - 1);
  return count == 4;
}

}  // namespace

void AppendBase64(std::string& out, std::string_view bytes) {
  const size_t start = out.size();
  out.resize(start + (bytes.size() + 2) / 3 * 4);
  char* to = out.data() + start;
  size_t i = 0;
  for (; i + 3 <= bytes.size(); i += 3) {
    const uint32_t bits = uint32_t{static_cast<uint8_t>(bytes[i])} << 16 |
                          uint32_t{static_cast<uint8_t>(bytes[i + 1])} << 8 |
                          uint32_t{static_cast<uint8_t>(bytes[i + 2])};
    to[0] = kAlphabet[bits >> 18 & 0x3f];
    to[1] = kAlphabet[bits >> 12 & 0x3f];
    to[2] = kAlphabet[bits >> 6 & 0x3f];
    to[3] = kAlphabet[bits & 0x3f];
    to += 4;
  }
  const size_t left = bytes.size() - i;
  if (left == 0) return;
  uint32_t bits = uint32_t{static_cast<uint8_t>(bytes[i])} << 16;
  if (left == 2) bits |= uint32_t{static_cast<uint8_t>(bytes[i + 1])} << 8;
  to[0] = kAlphabet[bits >> 18 & 0x3f];
  to[1] = kAlphabet[bits >> 12 & 0x3f];
  to[2] = left == 2 ? kAlphabet[bits >> 6 & 0x3f] : '=';
  to[3] = '=';
}

std::string Base64Encode(std::string_view bytes) {
  std::string out;
  AppendBase64(out, bytes);
  return out;
}

Result<std::string> Base64Decode(std::string_view text) {
  std::string out;
  out.reserve(text.size() / 4 * 3 + 3);
  size_t at = 0;
  while (true) {
    Result<bool> more = DecodeQuantum(text, &at, out);
    if (!more) return Fail(more.error());
    if (!*more) return out;
  }
}

}  // namespace base
