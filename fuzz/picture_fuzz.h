// SPDX-License-Identifier: GPL-3.0-or-later
// Shared body of the picture fuzz targets: the input becomes an in-memory file that one decoder
// reads and the renderer draws and crushes; an error is a fine answer, a crash or leak is not.
#pragma once

#include <sys/mman.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <memory>

#include "base/file.h"
#include "base/write.h"
#include "thumbnail/Thumbnailer.h"
#include "thumbnail/image/image.h"

namespace fuzz {

using Decoder = base::Result<std::unique_ptr<thumbnail::Picture>> (*)(int fd);

inline int RenderPicture(Decoder decode, const uint8_t* data, size_t size) {
  static auto thumbnailer = thumbnail::NewThumbnailer(100, 100, 1);
  base::File file(memfd_create("picture", MFD_CLOEXEC));
  if (!file.valid()) return 0;
  if (!base::WriteAll(file.fd(), data, size)) return 0;
  lseek(file.fd(), 0, SEEK_SET);
  auto picture = decode(file.fd());
  if (picture) (void)thumbnailer->RenderScaledImage(**picture);
  return 0;
}

}  // namespace fuzz
