// SPDX-License-Identifier: GPL-3.0-or-later
#include "thumbnail/video/container.h"

#include <sys/stat.h>

#include <cstring>

#include "thumbnail/video/containerRead.h"

namespace thumbnail {

// Each defined beside its reader.
extern const ContainerFormat kAsfContainer;
extern const ContainerFormat kAviContainer;
extern const ContainerFormat kFlvContainer;
extern const ContainerFormat kMatroskaContainer;
extern const ContainerFormat kMp4Container;

namespace {

constexpr const ContainerFormat* kContainers[] = {
    &kAsfContainer, &kAviContainer, &kFlvContainer, &kMatroskaContainer, &kMp4Container,
};

bool Holds(std::span<const uint8_t, kMagicBytes> first_bytes, const Magic& magic) {
  if (magic.bytes.empty()) return true;  // the second magic of most signatures
  return magic.offset + magic.bytes.size() <= kMagicBytes &&
         std::memcmp(first_bytes.data() + magic.offset, magic.bytes.data(), magic.bytes.size()) ==
             0;
}

uint64_t FileSize(int fd) {
  struct stat status;
  return fstat(fd, &status) == 0 && status.st_size > 0 ? static_cast<uint64_t>(status.st_size) : 0;
}

}  // namespace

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
  const ContainerFormat* container = FindContainerFormat(first_bytes);
  if (container == nullptr) return std::nullopt;
  return container->read_frame_size(fd, FileSize(fd));
}

}  // namespace thumbnail
