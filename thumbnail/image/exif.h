// SPDX-License-Identifier: GPL-3.0-or-later
// The orientation tag of an EXIF block, as a JPEG's APP1 "Exif" segment or a PNG's eXIf chunk
// carries it: how the stored picture is turned to be shown upright. The block comes from the file
// and is read with every offset checked; nothing in it can make the parser read outside it. Pure
// functions, safe on any thread.
#pragma once

#include <cstdint>
#include <span>

namespace thumbnail {

// The Orientation (tag 0x0112 of IFD0, 1 to 8) of an APP1 payload that starts with "Exif\0\0" and
// a TIFF header of either byte order. 1 for any other payload, a damaged or cut-off block, a tag
// of the wrong type or a value outside 1 to 8.
int ExifOrientation(std::span<const uint8_t> app1);

// The same for the TIFF block alone (a byte order mark first), as a PNG's eXIf chunk holds it.
int ExifTiffOrientation(std::span<const uint8_t> tiff);

}  // namespace thumbnail
