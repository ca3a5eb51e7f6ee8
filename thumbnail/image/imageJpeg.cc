// SPDX-License-Identifier: GPL-3.0-or-later
// JPEG pictures through libjpeg, decoded row by row while the scaler samples them. Y'CbCr files
// stay in Y'CbCr with chroma replicated, not interpolated, so that blending averages Y'CbCr
// samples; rows the scaler does not sample are skipped inside the library. The orientation and
// colour profile segments are read with the header.
//
// A large baseline file is decoded on the shared pool instead: its entropy-coded data is located
// there (jpegScan.h), and the sampled rows are made in bands by decompressors of their own, each
// fed the coefficients in place of libjpeg's Huffman decoder, once a start-up check has shown that
// libjpeg gives the same rows that way. Only the MCU columns holding columns the scaler named are
// decoded and turned into samples; the other samples of those rows are never read. Whatever the
// pool path does not take, libjpeg reads as before: the main decompressor's source is untouched
// until the pool's rows are all made.
//
// libjpeg reports errors by calling error_exit, which here longjmps back to the function that
// entered the library. Those functions hold no C++ objects with destructors, and every resource
// lives in JpegState, which the picture owns.
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "base/eintr.h"
#include "base/error.h"
#include "base/file.h"
#include "base/taskPool.h"
#include "base/write.h"
#include "thumbnail/image/image.h"
#include "thumbnail/image/imageJpegMarkers.h"
#include "thumbnail/image/imageRead.h"
#include "thumbnail/image/jpegError.h"
#include "thumbnail/image/jpegMemory.h"
#include "thumbnail/image/jpegScan.h"
#include "thumbnail/image/pictureFormat.h"

namespace thumbnail {

namespace {

constexpr std::string_view kJpegExtensions[] = {".jpg", ".jpeg"};

// Whole-image buffers (progressive and multi-scan files) may not exceed this; baseline files
// need only a few rows of the source width.
constexpr long kMaxJpegMemory = 1L << 30;
// Each scan of a progressive file costs a pass over the whole image; thousands of tiny scans
// are a way to make a small file take minutes.
constexpr int kMaxJpegScans = 500;
// The header that every band decompressor reads again is at most this long; a longer one (huge
// metadata segments) leaves the file to libjpeg alone.
constexpr uint64_t kMaxBandHeader = 1u << 20;

struct JpegSource {
  jpeg_source_mgr pub;
  FdReader* reader;
  bool start_of_file;
};

// The layout of libjpeg's entropy decoder object (jpegint.h, which is not installed), whose
// decode_mcu the coefficient controller calls for every MCU, with no blocks for a skipped one.
struct EntropyDecoderMirror {
  void (*start_pass)(j_decompress_ptr cinfo);
  boolean (*decode_mcu)(j_decompress_ptr cinfo, JBLOCKROW* blocks);
  boolean insufficient_data;
};

// And of its inverse DCT object, which the coefficient controller calls for every block it turns
// into samples, at the block's place in the component's output row.
using InverseDct = void (*)(j_decompress_ptr cinfo, jpeg_component_info* component,
                            JCOEFPTR coefficients, JSAMPARRAY output, JDIMENSION output_column);
struct InverseDctMirror {
  void (*start_pass)(j_decompress_ptr cinfo);
  InverseDct inverse_dct[MAX_COMPONENTS];
};

struct JpegState {
  JpegState(int fd, const JpegParallelSettings& parallel) : reader(fd), parallel(parallel) {}
  ~JpegState() { jpeg_destroy_decompress(&cinfo); }

  FdReader reader;
  jpeg_decompress_struct cinfo{};
  JpegErrorManager err{};
  JpegSource source{};
  jpeg_progress_mgr progress{};
  JpegMetadata metadata;
  std::vector<uint8_t> segment;  // the APP segment being read
  RowLayout layout = RowLayout::kYCbCr8;
  uint64_t row_bytes = 0;          // what the library holds but the whole-image buffer
  uint64_t coefficient_bytes = 0;  // its whole-image buffer; 0 for a single-scan file
  DecodeLimits* limits = nullptr;  // the picture's, once there is one
  bool started = false;

  // Decoding on the pool: the scan decoder until the first row, what it and the bands are
  // counted at, the rows the scaler announced, and the rows made.
  JpegParallelSettings parallel;
  bool trusted = false;  // the start-up check's own decoding, which needs no check
  uint64_t file_bytes = 0;
  std::unique_ptr<JpegScanDecoder> scan;
  uint64_t scan_bytes = 0;
  std::vector<int64_t> wanted_rows;     // announced by the scaler
  std::vector<int64_t> wanted_columns;  // the same; empty: every column
  int reader_fd = -1;
  uint64_t file_start = 0;  // where the JPEG starts in the file
  bool on_pool = false;     // the rows below were made on the pool
  // The wanted rows in their order, row_bytes each; not cleared first, so that each band's
  // thread brings in the memory it writes.
  PageBuffer made_rows;
  size_t made_row_bytes = 0;
};

// libjpeg calls this between rows and between the scans of its input pass, which for a
// progressive file runs inside jpeg_start_decompress.
void ProgressMonitor(j_common_ptr cinfo) {
  if (!cinfo->is_decompressor) return;
  auto* dinfo = reinterpret_cast<j_decompress_ptr>(cinfo);
  auto* state = static_cast<JpegState*>(dinfo->client_data);
  if (state->limits != nullptr && state->limits->Overdue()) {
    char text[96];
    std::snprintf(text, sizeof text, "%s", state->limits->OverdueText().c_str());
    JpegFailWithText(cinfo, text);
  }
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

// The decoding choices every decompressor of a file makes after reading its header.
RowLayout ConfigureOutput(jpeg_decompress_struct* cinfo) {
  const RowLayout layout = ChooseLayout(cinfo);
  cinfo->do_fancy_upsampling = FALSE;
  cinfo->do_block_smoothing = FALSE;
  cinfo->dct_method = JDCT_ISLOW;
  return layout;
}

// The bytes of the file's header read so far, up to the scan: what each band decompressor reads
// again.
uint64_t HeaderBytes(JpegState* state) {
  const off_t read_to = lseek(state->reader_fd, 0, SEEK_CUR);
  const uint64_t buffered = state->cinfo.src->bytes_in_buffer;
  if (read_to < 0 || static_cast<uint64_t>(read_to) < state->file_start + buffered) {
    return kMaxBandHeader;
  }
  return std::min(kMaxBandHeader, static_cast<uint64_t>(read_to) - buffered - state->file_start);
}

// How many bands the wanted rows are made in: as many as threads decode them, up to 16.
int JpegBands(const base::TaskPool* pool) {
  return std::min(16, pool != nullptr ? pool->workers() + 1
                                      : static_cast<int>(std::thread::hardware_concurrency()));
}

// What the library will count for the frame it has read the header of (jpegMemory.h), and what
// the pool's scan decoder and bands hold beside it.
void CountJpegBytes(JpegState* state) {
  const JpegLibraryBytes library = CountJpegLibraryBytes(state->cinfo);
  state->row_bytes = library.working;
  state->coefficient_bytes = library.coefficients;
  if (state->scan != nullptr) {
    // Each band holds a decompressor's row buffers and one MCU of coefficients.
    const uint64_t bands = static_cast<uint64_t>(JpegBands(state->parallel.pool));
    state->scan_bytes = state->scan->HeldBytes(state->file_bytes) + HeaderBytes(state) +
                        bands * (state->row_bytes + ScanLayout::kMaxBlocks * sizeof(JBLOCK));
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
  state->layout = ConfigureOutput(cinfo);
  jpeg_calc_output_dimensions(cinfo);
  if (state->parallel.enabled &&
      uint64_t{cinfo->image_width} * cinfo->image_height >= state->parallel.min_pixels) {
    state->scan = JpegScanDecoder::ForScan(*cinfo);
  }
  CountJpegBytes(state);
  return true;
}

// libjpeg-turbo's skip loses the rows of a vertically subsampled row group when it starts inside
// the group: they are read out first, so that every skip starts at a group. Leaves through
// longjmp on an error.
void ReadRowAt(j_decompress_ptr cinfo, JDIMENSION row, uint8_t* dst) {
  JSAMPROW rows[1] = {dst};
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
}

// One band of the wanted rows, made by a libjpeg decompressor of its own that reads the file's
// header from memory and takes each MCU's coefficients from the scan decoder in place of its
// Huffman decoder, decoding the MCU rows it asks for on its own thread.
struct JpegBand {
  ~JpegBand() {
    if (created) jpeg_destroy_decompress(&cinfo);
  }

  jpeg_decompress_struct cinfo{};
  JpegErrorManager err{};
  EntropyDecoderMirror entropy{};
  bool created = false;
  const JpegScanDecoder* scan = nullptr;
  // By MCU column: whether the scaler looks at a pixel of it. The others are neither decoded nor
  // turned into samples: what their samples hold is never read.
  const std::vector<char>* columns = nullptr;
  std::array<InverseDct, MAX_COMPONENTS> inverse_dct{};  // libjpeg's own
  uint64_t next_mcu = 0;
  size_t hint = 0;  // the scan decoder's, for the MCU after the last one decoded
  std::array<int16_t, ScanLayout::kMaxBlocks * DCTSIZE2> mcu{};
};

void StartPassDecoded(j_decompress_ptr) {}

boolean DecodeMcuDecoded(j_decompress_ptr cinfo, JBLOCKROW* blocks) {
  auto* band = static_cast<JpegBand*>(cinfo->client_data);
  const uint64_t index = band->next_mcu++;
  if (blocks == nullptr) return TRUE;  // a skipped row: only the position moves on
  const ScanLayout& layout = band->scan->layout();
  if ((*band->columns)[static_cast<size_t>(index % layout.mcus_per_row)] == 0) return TRUE;
  std::fill_n(band->mcu.data(), layout.mcu_coefficients(), int16_t{0});
  if (!band->scan->DecodeMcuAt(index, band->mcu.data(), &band->hint)) {
    JpegFailWithText(reinterpret_cast<j_common_ptr>(cinfo), "JPEG decoder lost its row position");
  }
  for (int b = 0; b < layout.blocks_in_mcu; ++b) {
    std::memcpy(blocks[b], band->mcu.data() + 64 * b, sizeof(JBLOCK));
  }
  return TRUE;
}

// By MCU column: whether the scaler looks at a pixel of it (all when it named no columns).
std::vector<char> WantedMcuColumns(const JpegState& state, const ScanLayout& layout) {
  std::vector<char> wanted(layout.mcus_per_row, state.wanted_columns.empty() ? 1 : 0);
  for (int64_t x : state.wanted_columns) {
    const uint64_t column = static_cast<uint64_t>(x) / layout.mcu_width;
    if (column < wanted.size()) wanted[static_cast<size_t>(column)] = 1;
  }
  return wanted;
}

// The inverse DCT of the blocks of wanted MCU columns only.
void InverseDctOfWanted(j_decompress_ptr cinfo, jpeg_component_info* component,
                        JCOEFPTR coefficients, JSAMPARRAY output, JDIMENSION output_column) {
  const auto* band = static_cast<const JpegBand*>(cinfo->client_data);
  const auto column = static_cast<size_t>(output_column) /
                      static_cast<size_t>(std::max(1, component->MCU_sample_width));
  if (column < band->columns->size() && (*band->columns)[column] == 0) return;
  band->inverse_dct[static_cast<size_t>(component->component_index)](cinfo, component, coefficients,
                                                                     output, output_column);
}

// Makes `rows` (ascending) into `out`, row_bytes each; false on any error.
bool MakeBand(JpegBand* band, std::span<const uint8_t> header, long max_memory, RowLayout layout,
              std::span<const int64_t> rows, size_t row_bytes, uint8_t* out) {
  jpeg_decompress_struct* cinfo = &band->cinfo;
  cinfo->err = JpegInstallErrors(&band->err);
  if (setjmp(band->err.jump)) return false;
  jpeg_create_decompress(cinfo);
  band->created = true;
  cinfo->mem->max_memory_to_use = max_memory;
  cinfo->client_data = band;
  jpeg_mem_src(cinfo, header.data(), header.size());
  jpeg_read_header(cinfo, TRUE);
  if (ConfigureOutput(cinfo) != layout) return false;
  jpeg_start_decompress(cinfo);
  const ScanLayout& scan = band->scan->layout();
  if (cinfo->output_width != cinfo->image_width ||
      static_cast<size_t>(cinfo->output_width) * static_cast<size_t>(cinfo->output_components) !=
          row_bytes ||
      cinfo->MCUs_per_row != scan.mcus_per_row || cinfo->MCU_rows_in_scan != scan.mcu_rows ||
      cinfo->blocks_in_MCU != scan.blocks_in_mcu || cinfo->entropy == nullptr) {
    return false;
  }
  for (int b = 0; b < scan.blocks_in_mcu; ++b) {
    if (cinfo->MCU_membership[b] != scan.block_component[static_cast<size_t>(b)]) return false;
  }
  band->entropy.start_pass = StartPassDecoded;
  band->entropy.decode_mcu = DecodeMcuDecoded;
  band->entropy.insufficient_data = FALSE;
  cinfo->entropy = reinterpret_cast<jpeg_entropy_decoder*>(&band->entropy);
  const bool some_columns =
      std::find(band->columns->begin(), band->columns->end(), 0) != band->columns->end();
  if (some_columns) {
    if (cinfo->idct == nullptr || cinfo->num_components > MAX_COMPONENTS) return false;
    auto* idct = reinterpret_cast<InverseDctMirror*>(cinfo->idct);
    for (int c = 0; c < cinfo->num_components; ++c) {
      const auto i = static_cast<size_t>(c);
      if (idct->inverse_dct[i] == nullptr) return false;
      band->inverse_dct[i] = idct->inverse_dct[i];
      idct->inverse_dct[i] = InverseDctOfWanted;
    }
  }
  for (size_t i = 0; i < rows.size(); ++i) {
    ReadRowAt(cinfo, static_cast<JDIMENSION>(rows[i]), out + i * row_bytes);
  }
  return true;
}

// The wanted rows in bands of about equal counts, one band a task on the pool, `threads` at once.
bool MakeBands(JpegState* state, const JpegScanDecoder& scan, std::span<const uint8_t> header,
               base::TaskPool* pool, int threads) {
  const std::vector<int64_t>& rows = state->wanted_rows;
  const size_t row_bytes =
      static_cast<size_t>(state->cinfo.output_width) * BytesPerPixel(state->layout);
  // As many bands as threads are free now (renders running at once share the cores), up to 16.
  const size_t count = std::min(
      rows.size(), static_cast<size_t>(pool != nullptr ? std::min(JpegBands(pool), threads) : 2));
  std::vector<JpegBand> bands(count);
  std::vector<char> ok(count, 0);
  if (!state->made_rows.Allocate(rows.size() * row_bytes, /*populate=*/false)) return false;
  const std::vector<char> columns = WantedMcuColumns(*state, scan.layout());
  for (JpegBand& band : bands) {
    band.scan = &scan;
    band.columns = &columns;
  }
  const long max_memory = state->cinfo.mem->max_memory_to_use;
  auto task = [&](size_t i) {
    const size_t first = rows.size() * i / count, last = rows.size() * (i + 1) / count;
    ok[i] = MakeBand(&bands[i], header, max_memory, state->layout,
                     std::span(rows).subspan(first, last - first), row_bytes,
                     state->made_rows.data() + first * row_bytes)
                ? 1
                : 0;
  };
  if (pool != nullptr) {
    pool->Run(count, task, static_cast<size_t>(threads));
  } else {
    for (size_t i = 0; i < count; ++i) task(i);
  }
  state->made_row_bytes = row_bytes;
  return std::all_of(ok.begin(), ok.end(), [](char v) { return v != 0; });
}

// Reads `size` bytes of `fd` at `from` into `to`, in pieces on the pool (null: this thread), so
// that each thread brings in the pages it writes.
bool ReadPieces(int fd, uint64_t from, uint64_t size, uint8_t* to, base::TaskPool* pool,
                int threads) {
  constexpr uint64_t kPiece = 512 * 1024;
  const uint64_t pieces =
      pool != nullptr ? std::clamp<uint64_t>(size / kPiece, 1, static_cast<uint64_t>(threads)) : 1;
  std::vector<char> ok(pieces, 0);
  auto read = [&](size_t piece) {
    const uint64_t first = size * piece / pieces, last = size * (piece + 1) / pieces;
    for (uint64_t got = first; got < last;) {
      const ssize_t n = base::RetryOnEintr([&] {
        return pread(fd, to + got, static_cast<size_t>(last - got), static_cast<off_t>(from + got));
      });
      if (n <= 0) return;
      got += static_cast<uint64_t>(n);
    }
    ok[piece] = 1;
  };
  if (pool != nullptr) {
    pool->Run(pieces, read, static_cast<size_t>(threads));
  } else {
    read(0);
  }
  return std::all_of(ok.begin(), ok.end(), [](char v) { return v != 0; });
}

// Reads the rest of the file from where libjpeg's source stands into `data`, and the JPEG's
// header before it into `header`, without moving the file offset: the rest's byte count, or -1
// when it cannot, or when the file is not what the source has buffered of it (it changed).
int64_t ReadRest(JpegState* state, EntropyData* data, std::vector<uint8_t>* header,
                 base::TaskPool* pool, int threads) {
  const jpeg_source_mgr* source = state->cinfo.src;
  const off_t read_to = lseek(state->reader_fd, 0, SEEK_CUR);
  if (read_to < 0 || static_cast<uint64_t>(read_to) > state->file_bytes ||
      static_cast<uint64_t>(read_to) < source->bytes_in_buffer) {
    return -1;
  }
  const uint64_t from = static_cast<uint64_t>(read_to) - source->bytes_in_buffer;
  const uint64_t size = state->file_bytes - from;
  if (size > SIZE_MAX - kEntropyPadding ||
      !data->bytes.Allocate(size + kEntropyPadding, /*populate=*/false)) {
    return -1;
  }
  if (!ReadPieces(state->reader_fd, from, size, data->bytes.data(), pool, threads)) return -1;
  if (std::memcmp(data->bytes.data(), source->next_input_byte, source->bytes_in_buffer) != 0) {
    return -1;
  }
  // And the header before it, for the band decompressors.
  if (from < state->file_start || from - state->file_start > kMaxBandHeader) return -1;
  header->resize(static_cast<size_t>(from - state->file_start));
  if (!header->empty() && base::RetryOnEintr([&] {
                            return pread(state->reader_fd, header->data(), header->size(),
                                         static_cast<off_t>(state->file_start));
                          }) != static_cast<ssize_t>(header->size())) {
    return -1;
  }
  return static_cast<int64_t>(size);
}

// Whether the marker that ends the scan's data is the end of the image. Another scan, a table or
// a line count after it would make libjpeg read a different picture than this one scan gives.
bool EndsTheImage(const uint8_t* bytes, size_t end, int64_t size) {
  size_t at = end;
  while (at < static_cast<size_t>(size) && bytes[at] == 0xFF) ++at;
  return at < static_cast<size_t>(size) && bytes[at] == 0xD9;
}

bool ParallelDecodingAgrees();
std::atomic<bool> parallel_checked{false};

// The start-up check's answer: the first time on a thread of its own, begun here, so that it runs
// while the render reads and locates the data; later renders find it made.
std::future<bool> BeginCheck() {
  if (parallel_checked.load()) return {};
  try {
    return std::async(std::launch::async, ParallelDecodingAgrees);
  } catch (const std::system_error&) {
    return {};  // no thread to be had: the render runs the check itself when it needs it
  }
}

// Renders decoding on the process's pool at this moment, while one holds a PoolShare.
std::atomic<int> pool_renders{0};

class PoolShare {
 public:
  PoolShare() : renders_(pool_renders.fetch_add(1) + 1) {}
  ~PoolShare() { pool_renders.fetch_sub(1); }
  PoolShare(const PoolShare&) = delete;
  PoolShare& operator=(const PoolShare&) = delete;
  int renders() const { return renders_; }  // this one included

 private:
  int renders_;
};

// The pool a render's scan decodes on and how many threads it may take there (0: none, this
// thread decodes alone). The process's pool is shared with the other renders and the machine
// with other programs: the renders on the pool at once share what the other programs leave, and
// a render that would get fewer than two threads decodes alone.
int PoolThreads(const JpegParallelSettings& parallel, const PoolShare& share,
                base::TaskPool** pool) {
  *pool = parallel.pool;
  if (*pool != nullptr) return (*pool)->Idle() + 1;
  if (parallel.on_own_thread) return 1;
  // The pool's busy workers and the other renders' own threads are this process's work, shared
  // out here. Asked before the pool first starts: its threads, starting, would count as busy.
  const int machine = parallel.free_threads(SharedJpegPoolBusy() + share.renders() - 1);
  // Half as many again as an even share, rounded up: a render spends a part of its time on its
  // own thread (the header, the walk, the scaler, the encoder), and the others keep the cores
  // busy meanwhile.
  const int renders = share.renders();
  const int threads = std::min(machine, (3 * machine + 2 * renders - 1) / (2 * renders));
  if (threads < 2) return 0;
  *pool = &SharedJpegPool();
  return threads;
}

// Decodes the entropy-coded data on the pool and puts the scan decoder in libjpeg's place, right
// after jpeg_start_decompress. When it may not or cannot, libjpeg reads on as if nothing had
// happened: what was read ahead is given back to it first. Never leaves through longjmp.
void StartParallel(JpegState* state) {
  std::unique_ptr<JpegScanDecoder> scan = std::move(state->scan);
  const ScanLayout& layout = scan->layout();
  const uint64_t made_bytes = uint64_t{state->wanted_rows.size()} * state->cinfo.output_width *
                              static_cast<uint64_t>(BytesPerPixel(state->layout));
  if (state->wanted_rows.empty() ||
      (state->limits != nullptr &&
       state->limits->bytes() < state->row_bytes + state->scan_bytes + made_bytes)) {
    return;
  }
  base::TaskPool* pool = nullptr;
  const PoolShare share;
  const int threads = PoolThreads(state->parallel, share, &pool);
  if (threads == 0) return;  // every core is busy: this thread decodes alone
  std::future<bool> check = state->trusted ? std::future<bool>{} : BeginCheck();
  const auto agrees = [&] {
    return state->trusted || (check.valid() ? check.get() : ParallelDecodingAgrees());
  };

  EntropyData data;
  std::vector<uint8_t> header;
  const int64_t size = state->file_bytes != 0 ? ReadRest(state, &data, &header, pool, threads) : -1;
  const bool restarts = layout.restart_interval != 0;
  const ptrdiff_t end =
      size >= 0 ? FindEntropyEnd({data.bytes.data(), static_cast<size_t>(size)}, restarts) : -1;
  if (end < 0 || !EndsTheImage(data.bytes.data(), static_cast<size_t>(end), size) ||
      !Unstuff(static_cast<size_t>(end), restarts, &data) ||
      !scan->Locate(std::move(data), pool, threads, state->parallel.chunk_bytes) || !agrees() ||
      !MakeBands(state, *scan, header, pool, threads)) {
    state->made_rows.Free();
    return;
  }
  state->on_pool = true;
  CountJpegParallelScan();
}

// The row, made by the bands or read from libjpeg into dst; null with the message in
// state->err.message on an error.
const uint8_t* ReadJpegRow(JpegState* state, JDIMENSION row, uint8_t* dst) {
  jpeg_decompress_struct* cinfo = &state->cinfo;
  if (setjmp(state->err.jump)) return nullptr;
  if (!state->started) {
    // What the render was admitted with bounds what the library may allocate: above it,
    // it refuses the file rather than allocating.
    if (state->limits != nullptr && state->limits->bytes() < uint64_t{kMaxJpegMemory}) {
      cinfo->mem->max_memory_to_use = static_cast<long>(state->limits->bytes());
    }
    jpeg_start_decompress(cinfo);
    state->started = true;
    if (cinfo->output_width != cinfo->image_width ||
        cinfo->output_components != BytesPerPixel(state->layout)) {
      JpegFailWithText(reinterpret_cast<j_common_ptr>(cinfo), "Unsupported JPEG output layout");
    }
    if (state->scan != nullptr) StartParallel(state);
  }
  if (state->on_pool) {
    const auto& wanted = state->wanted_rows;
    const auto at = std::lower_bound(wanted.begin(), wanted.end(), int64_t{row});
    if (at == wanted.end() || *at != row) {
      JpegFailWithText(reinterpret_cast<j_common_ptr>(cinfo), "JPEG decoder lost its row position");
    }
    return state->made_rows.data() +
           static_cast<size_t>(at - wanted.begin()) * state->made_row_bytes;
  }
  ReadRowAt(cinfo, row, dst);
  return dst;
}

class JpegPicture final : public Picture {
 public:
  JpegPicture(const Bounds& bounds, std::unique_ptr<JpegState> state)
      : Picture(bounds, state->layout), state_(std::move(state)) {
    set_orientation(state_->metadata.orientation());
    set_icc_profile(state_->metadata.TakeIccProfile());
    state_->limits = &limits();
  }

  uint64_t DecodeBytes(int64_t box_width, int64_t box_height) const override {
    // The two rows the picture keeps, beside the library's. Beyond its limit the library refuses
    // the whole-image buffer before it allocates it.
    uint64_t bytes = state_->row_bytes + 2 * row_bytes();
    if (state_->scan != nullptr) {
      // The rows made on the pool: the scaler samples two rows for each of the box's, in
      // either orientation.
      const auto sampled = static_cast<uint64_t>(
          std::min(frame_height(), 2 * std::max<int64_t>({box_width, box_height, 1}) + 2));
      bytes += state_->scan_bytes + sampled * row_bytes();
    }
    if (state_->row_bytes + state_->coefficient_bytes <= uint64_t{kMaxJpegMemory}) {
      bytes += state_->coefficient_bytes;
    }
    return bytes;
  }

 protected:
  void PrepareColumns(std::span<const int64_t> frame_columns) override {
    state_->wanted_columns.assign(frame_columns.begin(), frame_columns.end());
  }

  base::Status PrepareRows(std::span<const int64_t> frame_rows) override {
    state_->wanted_rows.assign(frame_rows.begin(), frame_rows.end());
    return {};
  }

  base::Result<const uint8_t*> ReadRow(int64_t frame_row, uint8_t* scratch) override {
    const uint8_t* row = ReadJpegRow(state_.get(), static_cast<JDIMENSION>(frame_row), scratch);
    if (row == nullptr) return base::Fail(state_->err.message);
    return row;
  }

 public:
  bool decoded_on_pool() const { return state_->on_pool; }

 private:
  std::unique_ptr<JpegState> state_;
};

base::Result<std::unique_ptr<JpegPicture>> DecodeJpegWith(int fd,
                                                          const JpegParallelSettings& parallel,
                                                          bool trusted) {
  auto state = std::make_unique<JpegState>(fd, parallel);
  state->trusted = trusted;
  state->reader_fd = fd;
  const off_t start = lseek(fd, 0, SEEK_CUR);
  state->file_start = start > 0 ? static_cast<uint64_t>(start) : 0;
  struct stat info{};
  if (fstat(fd, &info) == 0 && S_ISREG(info.st_mode)) {
    state->file_bytes = static_cast<uint64_t>(info.st_size);
  }
  if (!ReadJpegHeader(state.get())) return base::Fail(state->err.message);
  Bounds bounds{0, 0, state->cinfo.image_width, state->cinfo.image_height};
  return std::make_unique<JpegPicture>(bounds, std::move(state));
}

// A small 4:2:0 picture of noise and edges, written by libjpeg with restart markers or without.
// Empty when libjpeg fails.
std::vector<uint8_t> MakeCheckSample(int width, int height, unsigned restart_rows) {
  static JpegErrorManager err{};
  jpeg_compress_struct cinfo{};
  unsigned char* buffer = nullptr;
  unsigned long size = 0;
  static std::vector<uint8_t> row;
  row.assign(static_cast<size_t>(width) * 3, 0);
  cinfo.err = JpegInstallErrors(&err);
  if (setjmp(err.jump)) {
    jpeg_destroy_compress(&cinfo);
    std::free(buffer);
    return {};
  }
  jpeg_create_compress(&cinfo);
  jpeg_mem_dest(&cinfo, &buffer, &size);
  cinfo.image_width = static_cast<JDIMENSION>(width);
  cinfo.image_height = static_cast<JDIMENSION>(height);
  cinfo.input_components = 3;
  cinfo.in_color_space = JCS_RGB;
  jpeg_set_defaults(&cinfo);
  jpeg_set_quality(&cinfo, 92, TRUE);
  cinfo.restart_in_rows = static_cast<int>(restart_rows);
  jpeg_start_compress(&cinfo, TRUE);
  uint32_t noise = 12345;
  while (cinfo.next_scanline < cinfo.image_height) {
    const auto y = static_cast<int>(cinfo.next_scanline);
    for (int x = 0; x < width; ++x) {
      noise = noise * 1103515245u + 12345u;
      uint8_t* p = &row[static_cast<size_t>(x) * 3];
      p[0] = static_cast<uint8_t>((x * 7 + y * 3) ^ (noise >> 24));
      p[1] = static_cast<uint8_t>(x < width / 2 ? 40 : 220);
      p[2] = static_cast<uint8_t>((y * 11) & 0xFF);
    }
    JSAMPROW rows[1] = {row.data()};
    jpeg_write_scanlines(&cinfo, rows, 1);
  }
  jpeg_finish_compress(&cinfo);
  jpeg_destroy_compress(&cinfo);
  std::vector<uint8_t> out(buffer, buffer + size);
  std::free(buffer);
  return out;
}

// Some rows of `sample` as the picture gives them, read the way the scaler reads: announced
// first, then in ascending order with gaps. Empty on any error.
std::vector<uint8_t> CheckRows(const std::vector<uint8_t>& sample,
                               const JpegParallelSettings& parallel, bool* on_pool) {
  base::File file(memfd_create("jpeg-check", MFD_CLOEXEC));
  if (!file.valid() || !base::WriteAll(file.fd(), sample.data(), sample.size()) ||
      lseek(file.fd(), 0, SEEK_SET) != 0) {
    return {};
  }
  auto picture = DecodeJpegWith(file.fd(), parallel, true);
  if (!picture) return {};
  const int64_t height = (*picture)->bounds().max_y;
  std::vector<int64_t> rows;
  for (int64_t y = 1; y < height; y += 1 + (y % 5) * 3) rows.push_back(y);
  if (!(*picture)->Prepare(rows)) return {};
  std::vector<uint8_t> out;
  for (int64_t y : rows) {
    auto row = (*picture)->Row(y);
    if (!row || *row == nullptr) return {};
    const auto bytes = static_cast<size_t>((*picture)->bounds().max_x) * 3;
    out.insert(out.end(), *row, *row + bytes);
  }
  *on_pool = (*picture)->decoded_on_pool();
  return out;
}

bool CheckParallelDecoding() {
  JpegParallelSettings alone;
  alone.enabled = false;
  JpegParallelSettings pooled;
  pooled.min_pixels = 0;
  pooled.chunk_bytes = 256;  // several chunks, each starting out of step
  pooled.on_own_thread = true;
  for (unsigned restart_rows : {0u, 1u}) {
    const std::vector<uint8_t> sample = MakeCheckSample(75, 53, restart_rows);
    bool alone_on_pool = true, pooled_on_pool = false;
    const std::vector<uint8_t> expected = CheckRows(sample, alone, &alone_on_pool);
    if (sample.empty() || expected.empty() || alone_on_pool ||
        CheckRows(sample, pooled, &pooled_on_pool) != expected || !pooled_on_pool) {
      return false;
    }
  }
  return true;
}

// Once a process: whether libjpeg still takes the coefficients this way and gives the same rows.
bool ParallelDecodingAgrees() {
  static const bool agrees = [] {
    const bool answer = CheckParallelDecoding();
    parallel_checked.store(true);
    return answer;
  }();
  return agrees;
}

}  // namespace

base::Result<std::unique_ptr<Picture>> DecodeJpeg(int fd) {
  auto picture = DecodeJpegWith(fd, GetJpegParallel(), false);
  if (!picture) return base::Fail(picture.error());
  return std::unique_ptr<Picture>(std::move(*picture));
}

extern const PictureFormat kJpegFormat = {kJpegExtensions, DecodeJpeg};

}  // namespace thumbnail
