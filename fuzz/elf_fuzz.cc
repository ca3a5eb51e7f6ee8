// SPDX-License-Identifier: GPL-3.0-or-later
// A program's ELF file is read before it is confined: any bytes must give its linking or a clean
// error, the same from memory as from a file, and within the bounds the reader sets itself.
#include <sys/mman.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "base/elf.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view image(reinterpret_cast<const char*>(data), size);
  auto linking = base::ParseElfLinking(image);
  static const int fd = memfd_create("elf_fuzz", 0);
  if (fd < 0 || ftruncate(fd, 0) != 0 || pwrite(fd, data, size, 0) != static_cast<ssize_t>(size)) {
    std::abort();
  }
  auto from_file = base::ReadElfLinking(fd);
  if (linking.has_value() != from_file.has_value()) std::abort();
  if (!linking) {
    if (linking.error().message() != from_file.error().message()) std::abort();
    return 0;
  }
  if (linking->interpreter != from_file->interpreter || linking->needed != from_file->needed ||
      linking->runpath != from_file->runpath || linking->rpath != from_file->rpath) {
    std::abort();
  }
  if (linking->interpreter.size() >= 4096 || linking->needed.size() > 1024) std::abort();
  return 0;
}
