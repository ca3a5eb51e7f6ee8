// SPDX-License-Identifier: GPL-3.0-or-later
// Writing the canvas as a baseline JPEG into memory with libjpeg. Errors longjmp back to
// WriteJpeg, which holds no C++ objects with destructors; JpegWriter owns every resource.
#include "thumbnail/encode/jpegEncode.h"

#include <algorithm>
#include <cstdlib>
#include <memory>

#include "thumbnail/image/jpegError.h"

namespace thumbnail {

namespace {

struct JpegWriter {
  ~JpegWriter() {
    jpeg_destroy_compress(&cinfo);
    std::free(buffer);
  }

  jpeg_compress_struct cinfo{};
  JpegErrorManager err{};
  unsigned char* buffer = nullptr;  // grown by libjpeg's memory destination
  unsigned long size = 0;
};

// libjpeg refuses sides beyond its maximum with its own message; larger values must not wrap.
JDIMENSION Side(int64_t length) {
  return static_cast<JDIMENSION>(std::min<int64_t>(length, JPEG_MAX_DIMENSION + 1));
}

// False with the library's message in writer->err.message.
bool WriteJpeg(JpegWriter* writer, const Canvas* canvas, int quality) {
  jpeg_compress_struct* cinfo = &writer->cinfo;
  cinfo->err = JpegInstallErrors(&writer->err);
  if (setjmp(writer->err.jump)) return false;
  jpeg_create_compress(cinfo);
  jpeg_mem_dest(cinfo, &writer->buffer, &writer->size);
  cinfo->image_width = Side(canvas->width);
  cinfo->image_height = Side(canvas->height);
  // The canvas rows go in as they are; the fourth byte of each pixel (alpha) is ignored.
  cinfo->input_components = 4;
  cinfo->in_color_space = JCS_EXT_RGBX;
  jpeg_set_defaults(cinfo);
  jpeg_set_quality(cinfo, quality, TRUE);
  jpeg_start_compress(cinfo, TRUE);
  while (cinfo->next_scanline < cinfo->image_height) {
    JSAMPROW row[1] = {const_cast<JSAMPLE*>(canvas->pixels.data()) +
                       static_cast<size_t>(cinfo->next_scanline) * cinfo->image_width * 4};
    jpeg_write_scanlines(cinfo, row, 1);
  }
  jpeg_finish_compress(cinfo);
  return true;
}

}  // namespace

base::Result<SharedBytes> EncodeJpeg(const Canvas& canvas, int quality) {
  auto writer = std::make_unique<JpegWriter>();
  if (!WriteJpeg(writer.get(), &canvas, quality)) return base::Fail(writer->err.message);
  return std::make_shared<const Bytes>(writer->buffer, writer->buffer + writer->size);
}

}  // namespace thumbnail
