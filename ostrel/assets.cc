// SPDX-License-Identifier: GPL-3.0-or-later
#include "ostrel/assets.h"

#include <zlib.h>

#include <algorithm>
#include <cstddef>
#include <map>

#include "base/quote.h"

namespace ostrel {

// The gzip streams of the assets, generated from ostrel/assets/ at build time.
extern const uint8_t kStoredAppCss[];
extern const size_t kStoredAppCssSize;
extern const uint8_t kStoredFilePng[];
extern const size_t kStoredFilePngSize;
extern const uint8_t kStoredFolderPng[];
extern const size_t kStoredFolderPngSize;

namespace {

using Loader = base::Result<std::string> (*)();

// Fixed before main runs and only read afterwards.
const std::map<std::string, Loader, std::less<>> kAssetTable = {
    {"app.css", AppCss},
    {"file.png", FilePng},
    {"folder.png", FolderPng},
};

base::Error ReadError(std::string_view name, std::string_view reason) {
  return base::Error("Read " + base::Quote(name) + ": " + std::string(reason));
}

// zlib's own message when it gives one, otherwise a plain text for the status.
std::string ZlibReason(const z_stream& stream, int status) {
  if (status == Z_BUF_ERROR) return "unexpected EOF";  // the input ended inside the stream
  if (stream.msg != nullptr) return stream.msg;
  if (status == Z_MEM_ERROR) return "out of memory";
  return "invalid gzip data";
}

}  // namespace

base::Result<std::string> DecompressAsset(std::span<const uint8_t> stored, std::string_view name) {
  z_stream stream{};
  // 16 + MAX_WBITS: a gzip wrapper only, with its header and its CRC-32 and length trailer checked.
  if (inflateInit2(&stream, 16 + MAX_WBITS) != Z_OK)
    return base::Fail(ReadError(name, "out of memory"));
  stream.next_in = const_cast<Bytef*>(stored.data());
  stream.avail_in = static_cast<uInt>(stored.size());

  std::string out(std::max<size_t>(stored.size() * 2, 256), '\0');
  size_t produced = 0;
  int status = Z_OK;
  // Z_OK means progress; anything else ends the loop: the end of the stream, or a failure (a
  // damaged stream, a bad trailer, or input that runs out before the end: Z_BUF_ERROR).
  while (status == Z_OK) {
    if (produced == out.size()) out.resize(out.size() * 2);
    stream.next_out = reinterpret_cast<Bytef*>(out.data() + produced);
    stream.avail_out = static_cast<uInt>(out.size() - produced);
    status = inflate(&stream, Z_NO_FLUSH);
    produced = out.size() - stream.avail_out;
  }
  const std::string reason = status == Z_STREAM_END ? "" : ZlibReason(stream, status);
  inflateEnd(&stream);
  if (status != Z_STREAM_END) return base::Fail(ReadError(name, reason));
  out.resize(produced);
  return out;
}

base::Result<std::string> Asset(std::string_view name) {
  std::string key(name);
  std::replace(key.begin(), key.end(), '\\', '/');
  const auto entry = kAssetTable.find(key);
  if (entry == kAssetTable.end()) {
    return base::Fail("Asset " + std::string(name) + " not found");
  }
  base::Result<std::string> bytes = entry->second();
  if (!bytes) {
    return base::Fail("Asset " + std::string(name) +
                      " can't read by error: " + bytes.error().message());
  }
  return bytes;
}

base::Result<std::string> AppCss() {
  return DecompressAsset({kStoredAppCss, kStoredAppCssSize}, "app.css");
}

base::Result<std::string> FilePng() {
  return DecompressAsset({kStoredFilePng, kStoredFilePngSize}, "file.png");
}

base::Result<std::string> FolderPng() {
  return DecompressAsset({kStoredFolderPng, kStoredFolderPngSize}, "folder.png");
}

}  // namespace ostrel
