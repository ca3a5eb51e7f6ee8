// SPDX-License-Identifier: GPL-3.0-or-later
// The option parser on any argument vector (arguments separated by NUL bytes): it parses, asks for
// help or reports an error, and never crashes.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "base/options.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::vector<std::string> args(1);
  for (size_t i = 0; i < size; i++) {
    if (data[i] == 0) {
      args.emplace_back();
    } else {
      args.back().push_back(static_cast<char>(data[i]));
    }
  }
  base::FlagSet flags("ostrel");
  flags.String("Basedir", "", "Directory to serve");
  flags.String("Listen", "127.0.0.1:8090", "Address:port");
  flags.Int("CacheSize", 100, "Number of thumbnails to cache in memory");
  std::string report;
  flags.Parse(args, &report);
  return 0;
}
