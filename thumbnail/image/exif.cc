// SPDX-License-Identifier: GPL-3.0-or-later
#include "thumbnail/image/exif.h"

#include <cstring>

namespace thumbnail {

namespace {

// Finds the one number that says how a picture must be turned, by walking the first directory of a
// TIFF block. ExifOrientation strips the identifier and hands the rest to ExifTiffOrientation,
// which picks the byte order and reads everything through a TiffReader. Offsets count from the
// byte order mark, so the identifier must be gone first. Whatever cannot be read yields 1, the
// upright orientation.
constexpr uint8_t kExifId[6] = {'E', 'x', 'i', 'f', 0, 0};
constexpr uint16_t kOrientationTag = 0x0112;
constexpr uint16_t kShortType = 3;
constexpr size_t kEntryBytes = 12;

// Reads integers of the TIFF block in its byte order; every read is checked against its end.
class TiffReader {
 public:
  TiffReader(std::span<const uint8_t> tiff, bool big_endian)
      : tiff_(tiff), big_endian_(big_endian) {}

  bool Read16(size_t at, uint16_t* value) const {
    // Subtracting from the size, after ruling out a larger offset, avoids the overflow that at + 2
    // could have.
    if (at > tiff_.size() || tiff_.size() - at < 2) return false;
    const uint8_t* p = tiff_.data() + at;
    *value = big_endian_ ? static_cast<uint16_t>(p[0] << 8 | p[1])
                         : static_cast<uint16_t>(p[1] << 8 | p[0]);
    return true;
  }

  bool Read32(size_t at, uint32_t* value) const {
    uint16_t first = 0, second = 0;
    if (!Read16(at, &first) || !Read16(at + 2, &second)) return false;
    *value = big_endian_ ? uint32_t{first} << 16 | second : uint32_t{second} << 16 | first;
    return true;
  }

 private:
  std::span<const uint8_t> tiff_;
  bool big_endian_;
};

}  // namespace

int ExifOrientation(std::span<const uint8_t> app1) {
  if (app1.size() < sizeof kExifId || std::memcmp(app1.data(), kExifId, sizeof kExifId) != 0) {
    return 1;
  }
  return ExifTiffOrientation(app1.subspan(sizeof kExifId));
}

int ExifTiffOrientation(std::span<const uint8_t> tiff) {
  if (tiff.size() < 8) return 1;
  bool big_endian;
  if (tiff[0] == 'I' && tiff[1] == 'I') {
    big_endian = false;
  } else if (tiff[0] == 'M' && tiff[1] == 'M') {
    big_endian = true;
  } else {
    return 1;
  }
  TiffReader reader(tiff, big_endian);
  uint16_t magic = 0, count = 0;
  uint32_t ifd = 0;
  if (!reader.Read16(2, &magic) || magic != 42 || !reader.Read32(4, &ifd)) return 1;
  // This read succeeding proves that ifd + 2 is within the block, so the subtraction in the length
  // check below cannot wrap.
  if (!reader.Read16(ifd, &count)) return 1;
  // A directory that runs past the segment is cut off or damaged, whatever its first entries say.
  if (tiff.size() - ifd - 2 < size_t{count} * kEntryBytes) return 1;
  for (size_t i = 0; i < count; ++i) {
    // With ifd 8, entry 1 starts at 8 + 2 + 12 = 22.
    size_t entry = size_t{ifd} + 2 + i * kEntryBytes;
    uint16_t tag = 0, type = 0, value = 0;
    uint32_t values = 0;
    // A single short sits in the first two bytes of the four-byte value field in either byte
    // order, hence Read16 at entry + 8.
    if (!reader.Read16(entry, &tag) || !reader.Read16(entry + 2, &type) ||
        !reader.Read32(entry + 4, &values) || !reader.Read16(entry + 8, &value)) {
      return 1;
    }
    if (tag != kOrientationTag) continue;
    // The first orientation entry decides: a malformed one ends the search with 1.
    if (type != kShortType || values != 1 || value < 1 || value > 8) return 1;
    return value;
  }
  return 1;
}

}  // namespace thumbnail
