// SPDX-License-Identifier: GPL-3.0-or-later
// What a program needs to start, read from the program itself: its real path, the loader its ELF
// file names, the libraries it loads (found as the loader finds them, through RUNPATH or RPATH,
// LD_LIBRARY_PATH and the system's library folders, and so on for theirs), the folders its
// RUNPATH or RPATH name, and for a script its interpreter's needs. Stateless; safe from any
// thread.
#pragma once

#include <string>
#include <vector>

namespace base {

// Where the loader looks for a library that a file names without a folder.
struct LibrarySearch {
  std::vector<std::string> library_path;    // LD_LIBRARY_PATH
  std::vector<std::string> system_folders;  // /etc/ld.so.conf's, then the loader's defaults
};

// The search of this process's environment and of /etc/ld.so.conf (with its includes).
LibrarySearch SystemLibrarySearch();

struct StartNeeds {
  std::vector<std::string> files;    // to read and run: real paths, the program's first
  std::vector<std::string> folders;  // to read and run beneath: RUNPATH and RPATH folders
  std::vector<std::string> missing;  // libraries needed that no folder of the search holds
};

// The needs of `program` (a path), bounded in how many files they take in; a program that cannot
// be read needs only itself.
StartNeeds ProgramStartNeeds(const std::string& program, const LibrarySearch& search);

}  // namespace base
