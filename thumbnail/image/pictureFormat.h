// SPDX-License-Identifier: GPL-3.0-or-later
// The still-picture formats the engine decodes, in one table. Each format is defined in its
// decoder's own file, beside the limits that decoder enforces: the extensions it goes by and its
// header step, which reads the file's header once and hands back the picture that decodes its
// rows when drawn and that tells, from that same header, what its decoding will hold. Routing,
// the supported extensions and the cost of a render all read this table, so they cannot
// disagree with the decoders. Constants only; safe from any thread.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string_view>

#include "base/error.h"
#include "thumbnail/image/image.h"

namespace thumbnail {

struct PictureFormat {
  std::span<const std::string_view> extensions;  // lower-case, each with its leading dot
  base::Result<std::unique_ptr<Picture>> (*read_header)(int fd);
};

// The format of a lower-cased extension (with its dot), or null when no format goes by it.
const PictureFormat* FindPictureFormat(std::string_view lowered_extension);

// Pictures of more pixels than this are refused at their header: more than any camera or scanner
// makes (400 megapixels from the largest multi-shot medium-format backs), far less than the
// formats allow (a 65535 x 65535 JPEG or GIF frame, a PNG of a million pixels a side), whose
// decoding would take minutes.
inline constexpr uint64_t kMaxPicturePixels = 500'000'000;

// The header step of the format followed by the pixel limit: "Image too large to thumbnail:
// 65535x65535 pixels, more than 500000000".
base::Result<std::unique_ptr<Picture>> ReadPictureHeader(const PictureFormat& format, int fd);

}  // namespace thumbnail
