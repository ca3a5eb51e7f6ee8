// SPDX-License-Identifier: GPL-3.0-or-later
#include "thumbnail/thumbnailTypes.h"

namespace thumbnail {

const base::Error ErrInvalidFormat("Invalid format parameter");
const base::Error ErrUnsupportedFiletype("Unsupported filetype");
const base::Error ErrRenderAbandoned("Render abandoned: the client went away");

}  // namespace thumbnail
