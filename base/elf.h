// SPDX-License-Identifier: GPL-3.0-or-later
// What the dynamic loader reads from an ELF program or library before it runs: the loader it
// names, the libraries it needs and the folders it names to find them. Hostile input: every
// offset and size is checked against the file; 32 and 64 bits, either byte order. Stateless;
// safe from any thread.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace base {

struct ElfLinking {
  std::string interpreter;           // PT_INTERP; empty for none
  std::vector<std::string> needed;   // DT_NEEDED, in order
  std::vector<std::string> runpath;  // DT_RUNPATH's folders, $ORIGIN and the like unexpanded
  std::vector<std::string> rpath;    // DT_RPATH's folders
};

// The linking of the ELF file open at `fd`; "not an ELF file" and the like when it is none or
// is malformed.
Result<ElfLinking> ReadElfLinking(int fd);

// The same from a whole file held in memory.
Result<ElfLinking> ParseElfLinking(std::string_view image);

}  // namespace base
