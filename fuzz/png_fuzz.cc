// SPDX-License-Identifier: GPL-3.0-or-later
// Any bytes read as a PNG file: decoded, drawn into the box and crushed, or refused with an error.
// The same bytes also go to the EXIF orientation parser as an eXIf chunk's TIFF block, so that it
// meets hostile directories directly and not only behind a valid PNG header.
#include "fuzz/picture_fuzz.h"
#include "thumbnail/image/exif.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  int orientation = thumbnail::ExifTiffOrientation({data, size});
  if (orientation < 1 || orientation > 8) __builtin_trap();
  return fuzz::RenderPicture(thumbnail::DecodePng, data, size);
}
