// SPDX-License-Identifier: GPL-3.0-or-later
// The words every part of the thumbnail engine speaks: thumbnail bytes, the format codes and the
// engine's errors. Constants and immutable values only, safe to read from any thread.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "base/error.h"

namespace thumbnail {

// One complete encoded picture (PNG or JPEG). Shared read-only by the cache and every caller.
using Bytes = std::vector<uint8_t>;
using SharedBytes = std::shared_ptr<const Bytes>;

using OutputFormat = uint8_t;
using AspectFormat = uint8_t;
using ScaleFormat = uint8_t;

inline constexpr OutputFormat OutputPngCrush = 2;
inline constexpr OutputFormat OutputJpeg = 3;
inline constexpr AspectFormat AspectPadded = 80;
inline constexpr ScaleFormat ScaleNearest = 120;
inline constexpr ScaleFormat ScaleBlend4 = 121;

extern const base::Error ErrInvalidFormat;        // "Invalid format parameter"
extern const base::Error ErrUnsupportedFiletype;  // "Unsupported filetype"

}  // namespace thumbnail
