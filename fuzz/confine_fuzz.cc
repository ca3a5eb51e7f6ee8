// SPDX-License-Identifier: GPL-3.0-or-later
// Confinement on any decoded relative path: the answer is the base directory itself, a path below
// it, or an error; never anything else. The first byte picks one of a few base directories.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "ostrel/OstrelApp.h"

namespace {

bool InsideOrBase(const std::string& path, const std::string& base) {
  if (base == "/") return !path.empty() && path[0] == '/';
  return path == base || (path.size() > base.size() && path.compare(0, base.size(), base) == 0 &&
                          path[base.size()] == '/');
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const char* const kBases[] = {"/", "/srv/files", "/srv/files2", "/a"};
  if (size == 0) return 0;
  ostrel::OstrelApp app;
  app.Basedir = kBases[data[0] % 4];
  std::string_view relative(reinterpret_cast<const char*>(data + 1), size - 1);
  auto resolved = app.GetAbsPathFromRel(relative);
  if (resolved && !InsideOrBase(*resolved, app.Basedir)) std::abort();
  return 0;
}
