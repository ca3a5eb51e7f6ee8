// SPDX-License-Identifier: GPL-3.0-or-later
// Writing a canvas as a baseline JPEG in memory, the encoder of OutputJpeg. Stateless; each call
// owns its libjpeg object, so calls may run on many threads at once.
#pragma once

#include "base/error.h"
#include "thumbnail/draw/canvas.h"
#include "thumbnail/thumbnailTypes.h"

namespace thumbnail {

// A baseline JPEG of the canvas's stored (premultiplied) colours; alpha is dropped.
base::Result<SharedBytes> EncodeJpeg(const Canvas& canvas, int quality);

}  // namespace thumbnail
