// SPDX-License-Identifier: GPL-3.0-or-later
#include "base/startNeeds.h"

#include <glob.h>
#include <limits.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <set>
#include <sstream>
#include <string_view>

#include "base/eintr.h"
#include "base/elf.h"
#include "base/file.h"

namespace base {

namespace {

// Bounds on what a hostile or looping set of files makes us read.
constexpr size_t kMaxFiles = 512;
constexpr int kMaxIncludeDepth = 4;
constexpr size_t kMaxScript = 64 * 1024;

const char* const kLoaderDefaults[] = {"/lib", "/usr/lib", "/lib64", "/usr/lib64"};

std::string RealPath(const std::string& path) {
  char resolved[PATH_MAX];
  return realpath(path.c_str(), resolved) != nullptr ? std::string(resolved) : std::string();
}

std::string FolderOf(const std::string& path) {
  const size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  return slash == 0 ? "/" : path.substr(0, slash);
}

bool IsFile(const std::string& path) {
  struct stat info{};
  return stat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode);
}

bool IsFolder(const std::string& path) {
  struct stat info{};
  return stat(path.c_str(), &info) == 0 && S_ISDIR(info.st_mode);
}

std::vector<std::string> Split(std::string_view text, std::string_view separators) {
  std::vector<std::string> parts;
  size_t start = 0;
  while (start < text.size()) {
    const size_t end = std::min(text.find_first_of(separators, start), text.size());
    if (end > start) parts.emplace_back(text.substr(start, end - start));
    start = end + 1;
  }
  return parts;
}

void ReadLoaderConfig(const std::string& path, int depth, std::vector<std::string>& folders) {
  std::ifstream in(path);
  std::string line;
  while (depth <= kMaxIncludeDepth && std::getline(in, line)) {
    line.resize(std::min(line.find('#'), line.size()));
    std::vector<std::string> words = Split(line, " \t:,=");
    if (words.empty() || words[0] == "hwcap") continue;
    if (words[0] != "include") {
      for (std::string& word : words) folders.push_back(std::move(word));
      continue;
    }
    for (size_t i = 1; i < words.size(); i++) {
      const std::string pattern = words[i][0] == '/' ? words[i] : FolderOf(path) + "/" + words[i];
      glob_t found{};
      if (glob(pattern.c_str(), 0, nullptr, &found) == 0) {
        for (size_t n = 0; n < found.gl_pathc; n++) {
          ReadLoaderConfig(found.gl_pathv[n], depth + 1, folders);
        }
      }
      globfree(&found);
    }
  }
}

// A RUNPATH or RPATH folder as the loader reads it: $ORIGIN is the folder of the file that names
// it; a folder with another substitution or a relative one is left out.
std::string ExpandOrigin(std::string folder, const std::string& origin) {
  for (std::string_view token : {"${ORIGIN}", "$ORIGIN"}) {
    for (size_t at = folder.find(token); at != std::string::npos; at = folder.find(token, at)) {
      folder.replace(at, token.size(), origin);
      at += origin.size();
    }
  }
  if (folder.find('$') != std::string::npos || folder.empty() || folder[0] != '/') return {};
  return folder;
}

// The programs a script runs that can be told from its text: the interpreter of its first line
// (and for "env NAME" the NAME), and every program it names by an absolute path, as a wrapper
// that runs the real program does.
std::vector<std::string> ScriptPrograms(const std::string& head) {
  const size_t line_end = std::min(head.find('\n'), head.size());
  std::vector<std::string> first = Split(std::string_view(head).substr(2, line_end - 2), " \t\r");
  if (first.empty()) return {};
  std::vector<std::string> programs = {first[0]};
  if (first[0].ends_with("/env")) {
    for (size_t i = 1; i < first.size(); i++) {
      if (first[i][0] == '-' || first[i].find('=') != std::string::npos) continue;
      programs.push_back(first[i]);
      break;
    }
  }
  for (std::string& word : Split(std::string_view(head).substr(line_end), " \t\r\n\"'=;:()`|&<>")) {
    if (word[0] == '/' && access(word.c_str(), X_OK) == 0 && IsFile(word)) {
      programs.push_back(std::move(word));
    }
  }
  return programs;
}

bool IsScript(int fd) {
  char magic[2];
  return RetryOnEintr([&] { return pread(fd, magic, sizeof magic, 0); }) == 2 && magic[0] == '#' &&
         magic[1] == '!';
}

// A program name without a folder, as the search path finds it; empty when it does not.
std::string OnSearchPath(const std::string& name) {
  if (name.find('/') != std::string::npos) return name;
  const char* search = getenv("PATH");
  for (const std::string& folder : Split(search != nullptr ? search : "", ":")) {
    const std::string candidate = folder + "/" + name;
    if (access(candidate.c_str(), X_OK) == 0 && IsFile(candidate)) return candidate;
  }
  return {};
}

class NeedsReader {
 public:
  explicit NeedsReader(const LibrarySearch& search) : search_(search) {}

  // Takes in the file at `path` (as the loader or the kernel opens it) and what it needs.
  void Add(const std::string& path, const std::vector<std::string>& inherited_rpath,
           bool program = false) {
    const std::string real = RealPath(path);
    if (real.empty() || seen_.size() >= kMaxFiles || !seen_.insert(real).second) return;
    needs_.files.push_back(real);
    Result<File> file = File::OpenRead(real);
    if (!file) return;
    if (IsScript(file->fd())) {
      std::string head(kMaxScript, '\0');
      const ssize_t got =
          RetryOnEintr([&] { return pread(file->fd(), head.data(), head.size(), 0); });
      head.resize(got > 0 ? static_cast<size_t>(got) : 0);
      for (const std::string& named : ScriptPrograms(head)) {
        if (std::string found = OnSearchPath(named); !found.empty()) Add(found, {});
      }
      return;
    }
    Result<ElfLinking> linking = ReadElfLinking(file->fd());
    if (!linking) return;  // the kernel refuses it as it would anyway
    // The program's $ORIGIN is where it really lies; a library's is where it was found.
    const std::string origin = FolderOf(program ? real : path);
    if (!linking->interpreter.empty()) Add(linking->interpreter, {});
    std::vector<std::string> runpath = Expanded(linking->runpath, origin);
    std::vector<std::string> rpath = inherited_rpath;
    // RPATH counts only where RUNPATH is absent, and then for what the file's libraries load.
    if (runpath.empty()) {
      for (std::string& folder : Expanded(linking->rpath, origin)) rpath.push_back(folder);
    }
    std::vector<std::string> folders = rpath;
    folders.insert(folders.end(), search_.library_path.begin(), search_.library_path.end());
    folders.insert(folders.end(), runpath.begin(), runpath.end());
    folders.insert(folders.end(), search_.system_folders.begin(), search_.system_folders.end());
    for (const std::string& name : linking->needed) {
      const std::string found = Find(name, folders);
      if (found.empty()) {
        needs_.missing.push_back(name);
      } else {
        Add(found, runpath.empty() ? rpath : std::vector<std::string>{});
      }
    }
  }

  StartNeeds Take() { return std::move(needs_); }

 private:
  // The folders named, made absolute, that exist; each one taken in as a folder to allow.
  std::vector<std::string> Expanded(const std::vector<std::string>& named,
                                    const std::string& origin) {
    std::vector<std::string> folders;
    for (const std::string& folder : named) {
      std::string expanded = ExpandOrigin(folder, origin);
      if (expanded.empty()) continue;
      folders.push_back(expanded);
      const std::string real = RealPath(expanded);
      // The root would allow everything; such a folder is searched but not allowed.
      if (real.empty() || real == "/" || !IsFolder(real)) continue;
      if (std::find(needs_.folders.begin(), needs_.folders.end(), real) == needs_.folders.end()) {
        needs_.folders.push_back(real);
      }
    }
    return folders;
  }

  static std::string Find(const std::string& name, const std::vector<std::string>& folders) {
    if (name.find('/') != std::string::npos) return IsFile(name) ? name : std::string();
    for (const std::string& folder : folders) {
      const std::string candidate = folder + "/" + name;
      if (IsFile(candidate)) return candidate;
    }
    return {};
  }

  const LibrarySearch& search_;
  std::set<std::string> seen_;
  StartNeeds needs_;
};

}  // namespace

LibrarySearch SystemLibrarySearch() {
  LibrarySearch search;
  if (const char* path = getenv("LD_LIBRARY_PATH")) search.library_path = Split(path, ":;");
  ReadLoaderConfig("/etc/ld.so.conf", 0, search.system_folders);
  for (const char* folder : kLoaderDefaults) search.system_folders.emplace_back(folder);
  return search;
}

StartNeeds ProgramStartNeeds(const std::string& program, const LibrarySearch& search) {
  NeedsReader reader(search);
  reader.Add(program, {}, true);
  StartNeeds needs = reader.Take();
  if (needs.files.empty()) needs.files.push_back(program);
  return needs;
}

}  // namespace base
