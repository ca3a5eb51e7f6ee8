// SPDX-License-Identifier: GPL-3.0-or-later
// Test helper: what the tests read of a PNG file without a PNG library, the signature and the
// size in the IHDR chunk that must come first. Pure; safe from any thread.
#pragma once

#include <algorithm>
#include <cstdint>
#include <optional>
#include <ostream>
#include <span>

namespace testsupport {

inline constexpr uint8_t kPngSignature[8] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n'};

inline uint32_t ReadBigEndian32(const uint8_t* p) {
  return uint32_t{p[0]} << 24 | uint32_t{p[1]} << 16 | uint32_t{p[2]} << 8 | p[3];
}

struct PngSize {
  uint32_t width = 0;
  uint32_t height = 0;
  friend bool operator==(const PngSize&, const PngSize&) = default;
  friend std::ostream& operator<<(std::ostream& out, const PngSize& size) {
    return out << size.width << "x" << size.height;
  }
};

// The width and height of a PNG file, or nothing when the bytes do not start like one.
inline std::optional<PngSize> ReadPngSize(std::span<const uint8_t> png) {
  if (png.size() < 24 || !std::equal(kPngSignature, kPngSignature + 8, png.begin())) {
    return std::nullopt;
  }
  if (!std::equal(png.begin() + 12, png.begin() + 16, "IHDR")) return std::nullopt;
  return PngSize{ReadBigEndian32(&png[16]), ReadBigEndian32(&png[20])};
}

}  // namespace testsupport
