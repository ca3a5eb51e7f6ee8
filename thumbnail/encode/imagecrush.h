// SPDX-License-Identifier: GPL-3.0-or-later
// Palette crushing: the canvas reduced to at most 256 colours by libimagequant and written as an
// indexed PNG at best compression. Each call owns its handles; calls may run on many threads.
#pragma once

#include <cstdint>

#include "base/error.h"
#include "thumbnail/draw/canvas.h"
#include "thumbnail/thumbnailTypes.h"

namespace thumbnail {

// The palette PNG of the canvas, quantized at the given speed (the library accepts 1 to 10).
base::Result<SharedBytes> crush(const Canvas& canvas, int64_t speed);

}  // namespace thumbnail
