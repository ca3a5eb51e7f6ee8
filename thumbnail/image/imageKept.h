// SPDX-License-Identifier: GPL-3.0-or-later
// The announced rows of an interlaced picture, which must be held until the whole frame is read.
// Each row's memory is made (zeroed) when the decoder first writes it, so a file whose data ends
// early costs only the rows it really filled. Owned by one picture, used on one thread.
#pragma once

#include <algorithm>
#include <cstdint>
#include <span>
#include <vector>

#include "base/error.h"

namespace thumbnail {

class KeptRows {
 public:
  // Kept rows of an interlaced picture may not take more than this in all.
  static constexpr size_t kMaxBytes = size_t{1} << 30;

  // `rows` ascending and distinct. Refuses a set that could exceed kMaxBytes.
  base::Status Init(std::span<const int64_t> rows, size_t row_bytes) {
    if (row_bytes != 0 && rows.size() > kMaxBytes / row_bytes) {
      return base::Fail("Interlaced image too large to thumbnail");
    }
    rows_.assign(rows.begin(), rows.end());
    data_.assign(rows_.size(), {});
    row_bytes_ = row_bytes;
    return {};
  }

  // Where the decoder writes `row`, or null when it is not kept.
  uint8_t* Writable(int64_t row) {
    std::vector<uint8_t>* data = Find(row);
    if (data == nullptr) return nullptr;
    if (data->empty()) data->assign(row_bytes_, 0);
    return data->data();
  }

  // The samples of a kept row that was written, or null.
  const uint8_t* Get(int64_t row) {
    std::vector<uint8_t>* data = Find(row);
    return data == nullptr || data->empty() ? nullptr : data->data();
  }

  bool Contains(int64_t row) const { return std::binary_search(rows_.begin(), rows_.end(), row); }

 private:
  std::vector<uint8_t>* Find(int64_t row) {
    auto it = std::lower_bound(rows_.begin(), rows_.end(), row);
    if (it == rows_.end() || *it != row) return nullptr;
    return &data_[static_cast<size_t>(it - rows_.begin())];
  }

  std::vector<int64_t> rows_;
  std::vector<std::vector<uint8_t>> data_;
  size_t row_bytes_ = 0;
};

}  // namespace thumbnail
