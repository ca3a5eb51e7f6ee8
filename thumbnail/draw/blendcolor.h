// SPDX-License-Identifier: GPL-3.0-or-later
// Blend: the average of two colours that the four-sample scaler stores. A pure function, safe
// on any thread.
#pragma once

#include "thumbnail/image/image.h"

namespace thumbnail {

// Premultiplied 8-bit RGBA and 8-bit Y'CbCr first colours are averaged channel by channel with
// the second, halving with truncation; every other first colour, and no colour, comes back
// unchanged. A second colour of another kind than a premultiplied RGBA first one (a paletted PNG
// whose transparency chunk covers only the first entries) is first converted as the canvas
// would store it (no colour leaves the first unchanged); a Y'CbCr first colour with a second of
// another kind comes back unchanged.
Color Blend(const Color& a, const Color& b);

}  // namespace thumbnail
