// SPDX-License-Identifier: GPL-3.0-or-later
// A still picture's render: the decoded picture drawn into the box of a RenderSpec and encoded by
// its output format, its decoding bounded by the render's wall clock. Stateless; each call owns
// what it makes, so calls may run on many threads at once.
#pragma once

#include "base/error.h"
#include "thumbnail/image/image.h"
#include "thumbnail/thumbnailTypes.h"

namespace thumbnail {

// The picture (its header read, its rows not yet) fitted into the box and encoded. An unknown
// output format is refused with ErrInvalidFormat only after drawing, so decoder errors come first.
base::Result<SharedBytes> RenderScaledImage(const RenderSpec& render, Picture& picture);

}  // namespace thumbnail
