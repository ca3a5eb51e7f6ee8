// SPDX-License-Identifier: GPL-3.0-or-later
#include "thumbnail/admission/renderCost.h"

#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstddef>

#include "thumbnail/image/imageKept.h"

namespace thumbnail {

namespace {

// What every still render holds whatever its source: the quantizer's histogram and tables, the
// encoder's buffers, the decoder's state.
constexpr uint64_t kRenderOverhead = uint64_t{4} << 20;
// The JPEG decoder refuses whole-image buffers above this, so no JPEG render holds more.
constexpr uint64_t kMaxJpegWholeImage = uint64_t{1} << 30;
// libpng's default limit on either side of a picture it reads.
constexpr uint64_t kMaxPngSide = 1'000'000;
// Markers, chunks and blocks looked at before the probe gives up on finding the size.
constexpr int kMaxSegments = 4096;

// Saturates instead of wrapping, so that a hostile header cannot make a huge render look cheap.
uint64_t Times(uint64_t a, uint64_t b) {
  if (a != 0 && b > UINT64_MAX / a) return UINT64_MAX;
  return a * b;
}
uint64_t Plus(uint64_t a, uint64_t b) { return b > UINT64_MAX - a ? UINT64_MAX : a + b; }

bool ReadAt(int fd, uint64_t offset, uint8_t* into, size_t size) {
  while (size > 0) {
    ssize_t got = pread(fd, into, size, static_cast<off_t>(offset));
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) return false;
    into += got;
    offset += static_cast<uint64_t>(got);
    size -= static_cast<size_t>(got);
  }
  return true;
}

uint32_t Big16(const uint8_t* p) { return uint32_t{p[0]} << 8 | p[1]; }
uint32_t Big32(const uint8_t* p) { return Big16(p) << 16 | Big16(p + 2); }
uint32_t Little16(const uint8_t* p) { return uint32_t{p[1]} << 8 | p[0]; }

// Rows kept by a decoder that must hold the sampled rows of an interlaced picture at once: the
// blending scaler samples two per canvas row.
uint64_t KeptRowCount(uint64_t height, int64_t box_height) {
  return std::min<uint64_t>(height,
                            Times(2, static_cast<uint64_t>(std::max<int64_t>(box_height, 1))));
}

struct JpegFrame {
  uint32_t width = 0, height = 0;
  int components = 0;
  uint32_t horizontal[4] = {}, vertical[4] = {};
  bool progressive = false;
  bool multiple_scans = false;
};

bool IsStartOfFrame(uint8_t marker) {
  return marker >= 0xC0 && marker <= 0xCF && marker != 0xC4 && marker != 0xC8 && marker != 0xCC;
}

bool ReadStartOfFrame(int fd, uint64_t at, uint8_t marker, JpegFrame* frame) {
  uint8_t head[6];
  if (!ReadAt(fd, at, head, sizeof head)) return false;
  frame->height = Big16(head + 1);
  frame->width = Big16(head + 3);
  frame->components = std::min<int>(head[5], 4);
  for (int i = 0; i < frame->components; ++i) {
    uint8_t component[3];
    if (!ReadAt(fd, at + 6 + 3 * static_cast<uint64_t>(i), component, sizeof component))
      return false;
    frame->horizontal[i] = std::max(1, component[1] >> 4);
    frame->vertical[i] = std::max(1, component[1] & 15);
  }
  frame->progressive = marker == 0xC2 || marker == 0xC6 || marker == 0xCA || marker == 0xCE;
  return true;
}

// Walks the markers up to the first scan: the frame's size, sampling and whether the decoder
// will buffer the whole image (progressive, or a first scan that lacks some components).
bool ProbeJpeg(int fd, JpegFrame* frame) {
  uint8_t start[2];
  if (!ReadAt(fd, 0, start, 2) || start[0] != 0xFF || start[1] != 0xD8) return false;
  uint64_t at = 2;
  bool saw_frame = false;
  for (int segment = 0; segment < kMaxSegments; ++segment) {
    uint8_t marker[2];
    if (!ReadAt(fd, at, marker, 2) || marker[0] != 0xFF) return false;
    if (marker[1] == 0xFF) {  // fill byte
      ++at;
      continue;
    }
    at += 2;
    if ((marker[1] >= 0xD0 && marker[1] <= 0xD7) || marker[1] == 0x01) continue;
    uint8_t length[2];
    if (!ReadAt(fd, at, length, 2) || Big16(length) < 2) return false;
    if (IsStartOfFrame(marker[1])) {
      if (!ReadStartOfFrame(fd, at + 2, marker[1], frame)) return false;
      saw_frame = true;
    } else if (marker[1] == 0xDA) {
      uint8_t count;
      if (!saw_frame || !ReadAt(fd, at + 2, &count, 1)) return false;
      frame->multiple_scans = frame->progressive || count < frame->components;
      return true;
    }
    at += Big16(length);
  }
  return false;
}

uint64_t JpegBytes(const JpegFrame& frame) {
  uint32_t max_h = 1, max_v = 1;
  for (int i = 0; i < frame.components; ++i) {
    max_h = std::max(max_h, frame.horizontal[i]);
    max_v = std::max(max_v, frame.vertical[i]);
  }
  // Rows of the source width for every component, a few MCU rows deep, as the decoder's row
  // buffers and upsampling hold them.
  uint64_t rows = Times(Times(frame.width, static_cast<uint64_t>(frame.components)), 8 * max_v * 4);
  if (!frame.multiple_scans) return rows;
  // The whole image as 64 coefficients of 2 bytes per 8x8 block, padded to whole MCUs.
  uint64_t coefficients = 0;
  for (int i = 0; i < frame.components; ++i) {
    auto blocks = [](uint64_t side, uint32_t factor, uint32_t max) {
      uint64_t samples = (side * factor + max - 1) / max;
      uint64_t count = (samples + 7) / 8;
      return (count + factor - 1) / factor * factor;
    };
    uint64_t across = blocks(frame.width, frame.horizontal[i], max_h);
    uint64_t down = blocks(frame.height, frame.vertical[i], max_v);
    coefficients = Plus(coefficients, Times(Times(across, down), 128));
  }
  // Beyond its limit the decoder refuses the file before it allocates the image.
  if (coefficients > kMaxJpegWholeImage) return rows;
  return Plus(coefficients, rows);
}

uint64_t PngBytes(int fd, int64_t box_height) {
  uint8_t head[29];
  static const uint8_t kSignature[8] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n'};
  if (!ReadAt(fd, 0, head, sizeof head) || !std::equal(kSignature, kSignature + 8, head)) return 0;
  const uint64_t width = Big32(head + 16), height = Big32(head + 20);
  const uint32_t depth = std::max<uint32_t>(head[24], 8);
  const uint8_t color_type = head[25];
  const uint32_t channels = color_type == 2 ? 3 : color_type == 4 ? 2 : color_type == 6 ? 4 : 1;
  // libpng refuses larger pictures while it reads the header.
  if (width > kMaxPngSide || height > kMaxPngSide) return 0;
  const uint64_t row_bytes = Times(width, channels * depth / 8);
  // libpng's current and previous rows, the two rows the picture keeps, some slack.
  uint64_t rows = Times(row_bytes, 6);
  if (head[28] == 0) return rows;
  // The decoder refuses to keep more than its limit of interlaced rows.
  const uint64_t kept = Times(row_bytes, KeptRowCount(height, box_height));
  return kept > KeptRows::kMaxBytes ? rows : Plus(rows, kept);
}

uint64_t GifBytes(int fd, int64_t box_height) {
  uint8_t head[13];
  if (!ReadAt(fd, 0, head, sizeof head) || head[0] != 'G' || head[1] != 'I' || head[2] != 'F') {
    return 0;
  }
  uint64_t width = Little16(head + 6), height = Little16(head + 8);
  bool interlaced = false;
  uint64_t at = 13;
  if (head[10] & 0x80) at += 3 * (uint64_t{2} << (head[10] & 7));
  // The first frame's descriptor, past any extensions; the screen's size if it cannot be found.
  for (int block = 0; block < kMaxSegments; ++block) {
    uint8_t kind;
    if (!ReadAt(fd, at, &kind, 1)) break;
    if (kind == 0x2C) {
      uint8_t descriptor[9];
      if (!ReadAt(fd, at + 1, descriptor, sizeof descriptor)) break;
      width = Little16(descriptor + 4);
      height = Little16(descriptor + 6);
      interlaced = (descriptor[8] & 0x40) != 0;
      break;
    }
    if (kind != 0x21) break;
    at += 2;  // introducer and label, then sub-blocks up to an empty one
    uint8_t size = 1;
    for (int sub = 0; size != 0 && sub < kMaxSegments; ++sub) {
      if (!ReadAt(fd, at, &size, 1)) return Times(width, 4);
      at += 1 + uint64_t{size};
    }
  }
  uint64_t rows = Times(width, 4);
  if (interlaced) rows = Plus(rows, Times(width, KeptRowCount(height, box_height)));
  return rows;
}

}  // namespace

uint64_t MeasuredVideoRenderBytes() {
  rusage children{};
  if (getrusage(RUSAGE_CHILDREN, &children) != 0 || children.ru_maxrss <= 0) {
    return kVideoRenderBytes;
  }
  // ru_maxrss counts kilobytes.
  return std::max(kVideoRenderBytes, Times(static_cast<uint64_t>(children.ru_maxrss), 1024));
}

uint64_t EstimateRenderBytes(int fd, std::string_view lowered_extension, int64_t box_width,
                             int64_t box_height) {
  if (lowered_extension != ".gif" && lowered_extension != ".jpg" && lowered_extension != ".jpeg" &&
      lowered_extension != ".png") {
    return MeasuredVideoRenderBytes();
  }
  uint64_t source = 0;
  if (lowered_extension == ".png") {
    source = PngBytes(fd, box_height);
  } else if (lowered_extension == ".gif") {
    source = GifBytes(fd, box_height);
  } else if (JpegFrame frame; ProbeJpeg(fd, &frame)) {
    source = JpegBytes(frame);
  }
  // The canvas, the quantizer's copy of it, the remapped indices and the encoded picture.
  const uint64_t box = Times(static_cast<uint64_t>(std::max<int64_t>(box_width, 0)),
                             static_cast<uint64_t>(std::max<int64_t>(box_height, 0)));
  return Plus(Plus(source, Times(box, 16)), kRenderOverhead);
}

}  // namespace thumbnail
