// SPDX-License-Identifier: GPL-3.0-or-later
// Any bytes read as a JPEG file twice: by libjpeg alone, and with the entropy-coded data decoded
// in small chunks on a pool. Both ways must give the same rows, or the same error at the same
// row; any difference is a finding.
#include <sys/mman.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/file.h"
#include "base/taskPool.h"
#include "base/write.h"
#include "thumbnail/image/image.h"
#include "thumbnail/image/jpegScan.h"
#include "thumbnail/image/pictureFormat.h"

namespace {

// Samples of rows and columns as the scaler takes them (gaps, pairs), or the error that stopped
// them.
struct Outcome {
  std::vector<uint8_t> rows;
  std::optional<std::string> error;
  bool operator==(const Outcome&) const = default;
};

Outcome Decode(const uint8_t* data, size_t size, const thumbnail::JpegParallelSettings& settings) {
  thumbnail::SetJpegParallel(settings);
  Outcome outcome;
  base::File file(memfd_create("jpeg", MFD_CLOEXEC));
  if (!file.valid() || !base::WriteAll(file.fd(), data, size)) __builtin_trap();
  lseek(file.fd(), 0, SEEK_SET);
  auto picture = thumbnail::ReadPictureHeader(*thumbnail::FindPictureFormat(".jpg"), file.fd());
  if (!picture) {
    outcome.error = picture.error().message();
    return outcome;
  }
  thumbnail::Picture& p = **picture;
  p.LimitBytes(p.DecodeBytes(100, 100));
  const int64_t height = p.bounds().max_y, width = p.bounds().max_x;
  if (width * height > (int64_t{1} << 22)) return outcome;  // decoding time, not findings
  std::vector<int64_t> wanted, columns;
  for (int64_t y = 0; y < height; y += 1 + (y % 7)) wanted.push_back(y);
  // Some columns only, as the scaler names them: the others may be left unmade.
  for (int64_t x = width - 1; x >= 0; x -= 1 + (x % 23)) columns.push_back(x);
  if (auto status = p.Prepare(wanted, columns); !status) {
    outcome.error = status.error().message();
    return outcome;
  }
  const auto bytes = static_cast<size_t>(thumbnail::BytesPerPixel(p.layout()));
  for (int64_t y : wanted) {
    auto row = p.Row(y);
    if (!row) {
      outcome.error = row.error().message() + " at row " + std::to_string(y);
      return outcome;
    }
    if (*row == nullptr) continue;
    for (int64_t x : columns) {
      const uint8_t* sample = *row + static_cast<size_t>(x) * bytes;
      outcome.rows.insert(outcome.rows.end(), sample, sample + bytes);
    }
  }
  return outcome;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static base::TaskPool pool(3);
  thumbnail::JpegParallelSettings alone;
  alone.enabled = false;
  thumbnail::JpegParallelSettings pooled;
  pooled.pool = &pool;
  pooled.min_pixels = 0;
  pooled.chunk_bytes = 64;
  const Outcome expected = Decode(data, size, alone);
  const Outcome got = Decode(data, size, pooled);
  if (!(got == expected)) __builtin_trap();
  return 0;
}
