// SPDX-License-Identifier: GPL-3.0-or-later
// What the container readers share: reads at an offset that leave the file's own offset alone,
// the byte orders of their fields, and the bounds on how much of a file they look at. Stateless;
// safe from any thread.
#pragma once

#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <optional>

#include "thumbnail/video/container.h"

namespace thumbnail {

// Boxes or elements looked at before a reader gives up, and how deep it descends.
inline constexpr int kMaxItems = 4096;
inline constexpr int kMaxDepth = 8;

// All `size` bytes at `offset`, or false.
inline bool ReadAt(int fd, uint64_t offset, uint8_t* into, size_t size) {
  while (size > 0) {
    ssize_t got = pread(fd, into, size, static_cast<off_t>(offset));
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) return false;
    into += got;
    offset += static_cast<uint64_t>(got);
    size -= static_cast<size_t>(got);
  }
  return true;
}

inline uint32_t Big16(const uint8_t* p) { return uint32_t{p[0]} << 8 | p[1]; }
inline uint32_t Big32(const uint8_t* p) { return Big16(p) << 16 | Big16(p + 2); }
inline uint64_t Big64(const uint8_t* p) { return uint64_t{Big32(p)} << 32 | Big32(p + 4); }
inline uint32_t Little32(const uint8_t* p) {
  return uint32_t{p[3]} << 24 | uint32_t{p[2]} << 16 | uint32_t{p[1]} << 8 | p[0];
}

// How much of a file is searched for the parameter sets of a stream of NAL units.
inline constexpr size_t kAnnexBScanBytes = 256 * 1024;

// The largest frame of the H.264 or HEVC sequence parameter sets that stand behind start codes
// in the kAnnexBScanBytes from `offset` of a file of `file_size` bytes: how raw streams and AVI's
// frames carry them.
std::optional<VideoFrameSize> ScanAnnexBFrame(int fd, uint64_t offset, uint64_t file_size);

// A stated size that a frame can have.
inline bool Usable(uint32_t width, uint32_t height) { return width > 0 && height > 0; }

}  // namespace thumbnail
