// SPDX-License-Identifier: GPL-3.0-or-later
// What the render of a still picture will hold in memory at its peak, told from its header before
// anything is decoded, so that the render can be admitted against a memory budget: the scheduler
// gets a number and knows nothing of decoders. Stateless; safe from any thread.
#pragma once

#include <cstdint>

#include "thumbnail/image/image.h"

namespace thumbnail {

// Bytes a render of a still picture, its header read, holds at its peak: what its decoder says
// the decoding for the box holds (rows of the source width, the rows an interlaced picture keeps,
// the whole coefficient image of a progressive JPEG), the conversion of its colour profile, the
// canvas of the box and its quantization.
uint64_t StillRenderBytes(const Picture& picture, int64_t box_width, int64_t box_height);

}  // namespace thumbnail
