// SPDX-License-Identifier: GPL-3.0-or-later
// Any bytes read as a GIF file: decoded, drawn into the box and crushed, or refused with an error.
#include "fuzz/picture_fuzz.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  return fuzz::RenderPicture(".gif", data, size);
}
