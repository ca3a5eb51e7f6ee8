// SPDX-License-Identifier: GPL-3.0-or-later
// Shared body of the picture fuzz targets: the input becomes an in-memory file that one format's
// header step reads, as a render does, and the renderer draws and crushes within the decoding's
// own cost; an error is a fine answer, a crash or leak is not.
#pragma once

#include <sys/mman.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string_view>

#include "base/file.h"
#include "base/write.h"
#include "thumbnail/Thumbnailer.h"
#include "thumbnail/image/pictureFormat.h"
#include "thumbnail/stillRender.h"

namespace fuzz {

inline int RenderPicture(std::string_view extension, const uint8_t* data, size_t size) {
  static const thumbnail::RenderSpec render = thumbnail::NewThumbnailer(100, 100, 1)->render_spec();
  const thumbnail::PictureFormat* format = thumbnail::FindPictureFormat(extension);
  if (format == nullptr) __builtin_trap();
  base::File file(memfd_create("picture", MFD_CLOEXEC));
  if (!file.valid()) return 0;
  if (!base::WriteAll(file.fd(), data, size)) return 0;
  lseek(file.fd(), 0, SEEK_SET);
  auto picture = thumbnail::ReadPictureHeader(*format, file.fd());
  if (!picture) return 0;
  (*picture)->LimitBytes((*picture)->DecodeBytes(render.width, render.height));
  (void)thumbnail::RenderScaledImage(render, **picture);
  return 0;
}

}  // namespace fuzz
