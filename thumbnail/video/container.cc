// SPDX-License-Identifier: GPL-3.0-or-later
#include "thumbnail/video/container.h"

#include <sys/stat.h>

#include <algorithm>
#include <cstring>
#include <memory>

#include "thumbnail/video/codecParameters.h"
#include "thumbnail/video/containerRead.h"

namespace thumbnail {

// Each defined beside its reader.
extern const ContainerFormat kAsfContainer;
extern const ContainerFormat kAviContainer;
extern const ContainerFormat kFlvContainer;
extern const ContainerFormat kMatroskaContainer;
extern const ContainerFormat kMp4Container;

namespace {

// Holds pointers, not copies, so the table can be built at compile time from objects that are
// defined in the readers' own files.
constexpr const ContainerFormat* kContainers[] = {
    &kAsfContainer, &kAviContainer, &kFlvContainer, &kMatroskaContainer, &kMp4Container,
};

// An empty magic holds for every file, so a signature with one magic, such as FLV's, is decided by
// its first alone.
bool Holds(std::span<const uint8_t, kMagicBytes> first_bytes, const Magic& magic) {
  if (magic.bytes.empty()) return true;  // the second magic of most signatures
  // The bound is checked before the compare, which keeps it inside the array: "AVI " at offset 8
  // ends at 8 + 4 = 12 and just fits.
  return magic.offset + magic.bytes.size() <= kMagicBytes &&
         std::memcmp(first_bytes.data() + magic.offset, magic.bytes.data(), magic.bytes.size()) ==
             0;
}

// 0 stands for a failed fstat as well as an empty file; ScanAnnexBFrame then returns none, since
// any offset is at or past the end.
uint64_t FileSize(int fd) {
  struct stat status;
  return fstat(fd, &status) == 0 && status.st_size > 0 ? static_cast<uint64_t>(status.st_size) : 0;
}

}  // namespace

std::optional<VideoFrameSize> ScanAnnexBFrame(int fd, uint64_t offset, uint64_t file_size) {
  if (offset >= file_size) return std::nullopt;
  // The check above keeps this subtraction from wrapping and the length above 0. The minimum is
  // taken in 64 bits, before the cast, so a huge file's size is not truncated.
  const size_t length =
      static_cast<size_t>(std::min<uint64_t>(file_size - offset, kAnnexBScanBytes));
  const auto buffer = std::make_unique<uint8_t[]>(length);
  if (!ReadAt(fd, offset, buffer.get(), length)) return std::nullopt;
  return AnnexBFrame({buffer.get(), length});
}

// Both magics of one signature must hold; the first container in table order that matches wins.
const ContainerFormat* FindContainerFormat(std::span<const uint8_t, kMagicBytes> first_bytes) {
  for (const ContainerFormat* container : kContainers) {
    for (const ContainerSignature& signature : container->signatures) {
      if (Holds(first_bytes, signature.first) && Holds(first_bytes, signature.second)) {
        return container;
      }
    }
  }
  return nullptr;
}

std::optional<VideoFrameSize> ProbeVideoFrameSize(int fd) {
  uint8_t first_bytes[kMagicBytes];
  if (!ReadAt(fd, 0, first_bytes, sizeof first_bytes)) return std::nullopt;
  // Signatures are tried before the start code, so a file that matches a container is never
  // scanned as a raw stream here.
  const ContainerFormat* container = FindContainerFormat(first_bytes);
  // A raw H.264 or HEVC stream, whatever its name says, begins with a start code.
  if (container == nullptr && StartsWithStartCode(first_bytes))
    return ScanAnnexBFrame(fd, 0, FileSize(fd));
  if (container == nullptr) return std::nullopt;
  return container->read_frame_size(fd, FileSize(fd));
}

}  // namespace thumbnail
