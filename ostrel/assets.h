// SPDX-License-Identifier: GPL-3.0-or-later
// The assets built into the program (the stylesheet and the tile icons), stored as gzip
// streams and decompressed afresh on every call. The table is fixed at start-up and only read
// afterwards; every function here is safe from any number of threads at once.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "base/error.h"

namespace ostrel {

// The decompressed bytes of the named asset. Backslashes in the name count as "/", and names are
// compared exactly; fails with "Asset %s not found" or "Asset %s can't read by error: %v".
base::Result<std::string> Asset(std::string_view name);

// The whole contents of one gzip stream; fails with "Read %q: %v" (the asset's name, the reason).
base::Result<std::string> DecompressAsset(std::span<const uint8_t> stored, std::string_view name);

// The loaders of the asset table, one per asset.
base::Result<std::string> AppCss();
base::Result<std::string> FilePng();
base::Result<std::string> FolderPng();

}  // namespace ostrel
