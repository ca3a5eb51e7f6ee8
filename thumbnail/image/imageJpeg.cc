// SPDX-License-Identifier: GPL-3.0-or-later
// JPEG pictures through libjpeg, decoded row by row while the scaler samples them. Y'CbCr files
// stay in Y'CbCr with chroma replicated, not interpolated, so that blending averages Y'CbCr
// samples; rows the scaler does not sample are skipped inside the library. The orientation and
// colour profile segments are read with the header.
//
// libjpeg reports errors by calling error_exit, which here longjmps back to the function that
// entered the library. Those functions hold no C++ objects with destructors, and every resource
// lives in JpegState, which the picture owns.
#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "base/error.h"
#include "thumbnail/image/image.h"
#include "thumbnail/image/imageJpegMarkers.h"
#include "thumbnail/image/imageRead.h"
#include "thumbnail/image/jpegError.h"

namespace thumbnail {

namespace {

// Whole-image buffers (progressive and multi-scan files) may not exceed this; baseline files
// need only a few rows of the source width.
constexpr long kMaxJpegMemory = 1L << 30;
// Each scan of a progressive file costs a pass over the whole image; thousands of tiny scans
// are a way to make a small file take minutes.
constexpr int kMaxJpegScans = 500;

struct JpegSource {
  jpeg_source_mgr pub;
  FdReader* reader;
  bool start_of_file;
};

struct JpegState {
  explicit JpegState(int fd) : reader(fd) {}
  ~JpegState() { jpeg_destroy_decompress(&cinfo); }

  FdReader reader;
  jpeg_decompress_struct cinfo{};
  JpegErrorManager err{};
  JpegSource source{};
  jpeg_progress_mgr progress{};
  JpegMetadata metadata;
  std::vector<uint8_t> segment;  // the APP segment being read
  RowLayout layout = RowLayout::kYCbCr8;
  bool started = false;
};

void ProgressMonitor(j_common_ptr cinfo) {
  if (!cinfo->is_decompressor) return;
  auto* dinfo = reinterpret_cast<j_decompress_ptr>(cinfo);
  if (dinfo->input_scan_number > kMaxJpegScans) {
    char text[96];
    std::snprintf(text, sizeof text, "Progressive JPEG image has more than %d scans",
                  kMaxJpegScans);
    JpegFailWithText(cinfo, text);
  }
}

void InitSource(j_decompress_ptr) {}

boolean FillInputBuffer(j_decompress_ptr cinfo) {
  auto* source = reinterpret_cast<JpegSource*>(cinfo->src);
  const uint8_t* data = nullptr;
  ptrdiff_t got = source->reader->Fill(&data);
  if (got < 0) {
    char text[128];
    {
      std::string reason = source->reader->ErrorText();
      std::snprintf(text, sizeof text, "%s", reason.c_str());
    }
    JpegFailWithText(reinterpret_cast<j_common_ptr>(cinfo), text);
  }
  if (got == 0) {
    // A cut-off file is an error, not a picture padded with grey.
    ERREXIT(cinfo, source->start_of_file ? JERR_INPUT_EMPTY : JERR_INPUT_EOF);
  }
  source->start_of_file = false;
  source->pub.next_input_byte = data;
  source->pub.bytes_in_buffer = static_cast<size_t>(got);
  return TRUE;
}

void SkipInputData(j_decompress_ptr cinfo, long count) {
  if (count <= 0) return;
  jpeg_source_mgr* source = cinfo->src;
  size_t left = static_cast<size_t>(count);
  while (left > source->bytes_in_buffer) {
    left -= source->bytes_in_buffer;
    source->bytes_in_buffer = 0;
    FillInputBuffer(cinfo);
  }
  source->next_input_byte += left;
  source->bytes_in_buffer -= left;
}

void TermSource(j_decompress_ptr) {}

void ReadBytes(j_decompress_ptr cinfo, uint8_t* dst, size_t count) {
  jpeg_source_mgr* source = cinfo->src;
  while (count > 0) {
    if (source->bytes_in_buffer == 0) FillInputBuffer(cinfo);
    size_t n = std::min(count, source->bytes_in_buffer);
    std::memcpy(dst, source->next_input_byte, n);
    source->next_input_byte += n;
    source->bytes_in_buffer -= n;
    dst += n;
    count -= n;
  }
}

// libjpeg's handler for APP1 and APP2 segments: each is read whole and offered to the metadata,
// so that only what it keeps stays in memory.
boolean ReadAppSegment(j_decompress_ptr cinfo) {
  auto* state = static_cast<JpegState*>(cinfo->client_data);
  uint8_t length[2];
  ReadBytes(cinfo, length, 2);
  // The length counts its own two bytes; a smaller one stands for an empty segment.
  size_t size = static_cast<size_t>(std::max(0, (length[0] << 8 | length[1]) - 2));
  state->segment.resize(size);
  ReadBytes(cinfo, state->segment.data(), size);
  state->metadata.Add(cinfo->unread_marker, state->segment);
  return TRUE;
}

// The row layout for the file's colour space; the output colour space is set to match.
RowLayout ChooseLayout(jpeg_decompress_struct* cinfo) {
  switch (cinfo->jpeg_color_space) {
    case JCS_GRAYSCALE:
      cinfo->out_color_space = JCS_GRAYSCALE;
      return RowLayout::kGray8;
    case JCS_RGB:
      cinfo->out_color_space = JCS_RGB;
      return RowLayout::kRGB8;
    case JCS_CMYK:
    case JCS_YCCK:
      // Adobe writes CMYK inverted (255 means no ink), and libjpeg hands the values on as
      // stored; files without the Adobe marker are taken as plain CMYK.
      cinfo->out_color_space = JCS_CMYK;
      return cinfo->saw_Adobe_marker ? RowLayout::kInvertedCMYK8 : RowLayout::kCMYK8;
    default:
      // Y'CbCr, and anything else, which libjpeg then refuses with its own message.
      cinfo->out_color_space = JCS_YCbCr;
      return RowLayout::kYCbCr8;
  }
}

// Each returns false with the library's message in state->err.message.

bool ReadJpegHeader(JpegState* state) {
  jpeg_decompress_struct* cinfo = &state->cinfo;
  cinfo->err = JpegInstallErrors(&state->err);
  if (setjmp(state->err.jump)) return false;

  jpeg_create_decompress(cinfo);
  cinfo->mem->max_memory_to_use = kMaxJpegMemory;
  state->source.reader = &state->reader;
  state->source.start_of_file = true;
  state->source.pub.init_source = InitSource;
  state->source.pub.fill_input_buffer = FillInputBuffer;
  state->source.pub.skip_input_data = SkipInputData;
  state->source.pub.resync_to_restart = jpeg_resync_to_restart;
  state->source.pub.term_source = TermSource;
  cinfo->src = &state->source.pub;
  cinfo->client_data = state;
  jpeg_set_marker_processor(cinfo, JPEG_APP0 + 1, ReadAppSegment);
  jpeg_set_marker_processor(cinfo, JPEG_APP0 + 2, ReadAppSegment);
  state->progress.progress_monitor = ProgressMonitor;
  cinfo->progress = &state->progress;

  jpeg_read_header(cinfo, TRUE);
  state->layout = ChooseLayout(cinfo);
  cinfo->do_fancy_upsampling = FALSE;
  cinfo->do_block_smoothing = FALSE;
  cinfo->dct_method = JDCT_ISLOW;
  return true;
}

bool ReadJpegRow(JpegState* state, JDIMENSION row, uint8_t* dst) {
  jpeg_decompress_struct* cinfo = &state->cinfo;
  if (setjmp(state->err.jump)) return false;
  if (!state->started) {
    jpeg_start_decompress(cinfo);
    state->started = true;
    if (cinfo->output_width != cinfo->image_width ||
        cinfo->output_components != BytesPerPixel(state->layout)) {
      JpegFailWithText(reinterpret_cast<j_common_ptr>(cinfo), "Unsupported JPEG output layout");
    }
  }
  JSAMPROW rows[1] = {dst};
  // libjpeg-turbo's skip loses the rows of a vertically subsampled row group when it starts inside
  // the group: they are read out first, so that every skip starts at a group.
  while (row > cinfo->output_scanline &&
         cinfo->output_scanline % static_cast<JDIMENSION>(cinfo->max_v_samp_factor) != 0) {
    if (jpeg_read_scanlines(cinfo, rows, 1) != 1) {
      JpegFailWithText(reinterpret_cast<j_common_ptr>(cinfo), "JPEG decoder lost its row position");
    }
  }
  if (row > cinfo->output_scanline) jpeg_skip_scanlines(cinfo, row - cinfo->output_scanline);
  if (cinfo->output_scanline != row || jpeg_read_scanlines(cinfo, rows, 1) != 1) {
    JpegFailWithText(reinterpret_cast<j_common_ptr>(cinfo), "JPEG decoder lost its row position");
  }
  return true;
}

class JpegPicture final : public Picture {
 public:
  JpegPicture(const Bounds& bounds, std::unique_ptr<JpegState> state)
      : Picture(bounds, state->layout), state_(std::move(state)) {
    set_orientation(state_->metadata.orientation());
    set_icc_profile(state_->metadata.TakeIccProfile());
  }

 protected:
  base::Result<const uint8_t*> ReadRow(int64_t frame_row, uint8_t* scratch) override {
    if (!ReadJpegRow(state_.get(), static_cast<JDIMENSION>(frame_row), scratch)) {
      return base::Fail(state_->err.message);
    }
    return scratch;
  }

 private:
  std::unique_ptr<JpegState> state_;
};

}  // namespace

base::Result<std::unique_ptr<Picture>> DecodeJpeg(int fd) {
  auto state = std::make_unique<JpegState>(fd);
  if (!ReadJpegHeader(state.get())) return base::Fail(state->err.message);
  Bounds bounds{0, 0, state->cinfo.image_width, state->cinfo.image_height};
  return std::make_unique<JpegPicture>(bounds, std::move(state));
}

}  // namespace thumbnail
