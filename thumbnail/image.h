// Decoded still pictures: bounds with their minimum corner, a colour kind and a colour lookup, as
// the GIF, JPEG and PNG decoders deliver them. A Picture belongs to one render on one thread.
#pragma once

#include <memory>

#include "base/error.h"

namespace thumbnail {

class Picture;

// Each reads the open file from its current offset and neither closes it nor keeps it past the
// render; errors are the decoder's own one-line messages.
base::Result<std::unique_ptr<Picture>> DecodeGif(int fd);
base::Result<std::unique_ptr<Picture>> DecodeJpeg(int fd);
base::Result<std::unique_ptr<Picture>> DecodePng(int fd);

}  // namespace thumbnail
