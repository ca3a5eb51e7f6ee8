// SPDX-License-Identifier: GPL-3.0-or-later
// The orientation tag of a JPEG's APP1 "Exif" segment: how the stored picture is turned to be shown
// upright. The segment comes from the file and is read with every offset checked; nothing in it
// can make the parser read outside it. A pure function, safe on any thread.
#pragma once

#include <cstdint>
#include <span>

namespace thumbnail {

// The Orientation (tag 0x0112 of IFD0, 1 to 8) of an APP1 payload that starts with "Exif\0\0" and
// a TIFF header of either byte order. 1 for any other payload, a damaged or cut-off block, a tag
// of the wrong type or a value outside 1 to 8.
int ExifOrientation(std::span<const uint8_t> app1);

}  // namespace thumbnail
