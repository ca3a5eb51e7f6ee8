// SPDX-License-Identifier: GPL-3.0-or-later
#include "thumbnail/thumbnailTypes.h"

#include <string>

namespace thumbnail {

// Defines the engine's shared error values and words the refusal of a box with both sides as
// given: -1 and 5 read "Invalid thumbnail size -1x5".
const base::Error ErrInvalidFormat("Invalid format parameter");
const base::Error ErrUnsupportedFiletype("Unsupported filetype");
const base::Error ErrRenderAbandoned("Render abandoned: the client went away");

base::Error InvalidBoxError(int64_t width, int64_t height) {
  return base::Error("Invalid thumbnail size " + std::to_string(width) + "x" +
                     std::to_string(height));
}

}  // namespace thumbnail
