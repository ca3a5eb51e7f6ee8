// SPDX-License-Identifier: GPL-3.0-or-later
// The memory a JPEG is admitted with against what libjpeg itself counts: for sizes from one pixel
// to 4096 in either direction, every common sampling, baseline and progressive, the picture
// decodes under the limit it states, and the rule is neither below the library's count at its
// memory check nor far above it.
#include "thumbnail/image/jpegMemory.h"

#include <csetjmp>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "gtest/gtest.h"
#include "tests/thumbnail/image_testutil.h"

namespace thumbnail {
namespace {

using thumbtest::Bytes;

struct Sampling {
  const char* name;
  int components;
  J_COLOR_SPACE file_space;
  int luma_h, luma_v;
  bool arithmetic = false;
};

constexpr Sampling kSamplings[] = {
    {"grey", 1, JCS_GRAYSCALE, 1, 1},
    {"1x1", 3, JCS_YCbCr, 1, 1},
    {"2x1", 3, JCS_YCbCr, 2, 1},
    {"2x2", 3, JCS_YCbCr, 2, 2},
    {"4x1", 3, JCS_YCbCr, 4, 1},
    {"ycck", 4, JCS_YCCK, 1, 1},
    {"2x2 arithmetic", 3, JCS_YCbCr, 2, 2, true},
};

constexpr int kSizes[] = {1, 2, 7, 8, 9, 15, 16, 17, 100, 150, 240, 241, 1000, 4095, 4096};

Bytes MakeCase(const Sampling& sampling, int width, int height, bool progressive) {
  thumbtest::JpegRecipe recipe{.width = width,
                               .height = height,
                               .components = sampling.components,
                               .inSpace = sampling.components == 1   ? JCS_GRAYSCALE
                                          : sampling.components == 4 ? JCS_CMYK
                                                                     : JCS_RGB,
                               .fileSpace = sampling.file_space,
                               .progressive = progressive,
                               .lumaH = sampling.luma_h,
                               .lumaV = sampling.luma_v,
                               .arithmetic = sampling.arithmetic};
  recipe.fill = [width, &sampling](int y, uint8_t* row) {
    for (int i = 0; i < width * sampling.components; ++i) {
      row[i] = static_cast<uint8_t>((i * 37 + y * 11) ^ (i * y));
    }
  };
  return thumbtest::MakeJpeg(recipe);
}

// A decompressor set up as the picture decoder sets up its own, whose memory check can be run
// under a given max_memory_to_use. A probe array of two rows, which the library takes whole or
// refuses, is registered before each check, so that the check bites for every file, one scan or
// many, and the least limit that passes tells what the library counts.
class CountedDecompressor {
 public:
  CountedDecompressor(const Bytes& file, long max_memory) {
    cinfo_.err = jpeg_std_error(&err_.pub);
    err_.pub.error_exit = [](j_common_ptr cinfo) {
      std::longjmp(reinterpret_cast<Errors*>(cinfo->err)->jump, 1);
    };
    if (setjmp(err_.jump)) return;
    jpeg_create_decompress(&cinfo_);
    cinfo_.mem->max_memory_to_use = max_memory;
    jpeg_mem_src(&cinfo_, file.data(), file.size());
    jpeg_read_header(&cinfo_, TRUE);
    cinfo_.out_color_space = cinfo_.jpeg_color_space == JCS_GRAYSCALE ? JCS_GRAYSCALE
                             : cinfo_.jpeg_color_space == JCS_YCCK    ? JCS_CMYK
                                                                      : JCS_YCbCr;
    cinfo_.do_fancy_upsampling = FALSE;
    cinfo_.do_block_smoothing = FALSE;
    cinfo_.dct_method = JDCT_ISLOW;
    jpeg_calc_output_dimensions(&cinfo_);
    rule_ = CountJpegLibraryBytes(cinfo_);
    ready_ = true;
  }
  ~CountedDecompressor() { jpeg_destroy_decompress(&cinfo_); }

  const JpegLibraryBytes& rule() const { return rule_; }

  // Whether the check made while the decoding starts passes under the limit.
  bool PassesStartCheck() {
    if (!ready_) return false;
    realize_ = cinfo_.mem->realize_virt_arrays;
    cinfo_.mem->realize_virt_arrays = [](j_common_ptr cinfo) {
      Errors* err = reinterpret_cast<Errors*>(cinfo->err);
      err->self->Probe();
      std::longjmp(err->jump, 2);
    };
    err_.self = this;
    const int jumped = setjmp(err_.jump);
    if (jumped != 0) return jumped == 2;
    jpeg_start_decompress(&cinfo_);
    return false;
  }

  // Whether, the whole picture decoded, a check would still pass under the limit.
  bool PassesEndCheck() {
    if (!ready_ || setjmp(err_.jump)) return false;
    realize_ = cinfo_.mem->realize_virt_arrays;
    jpeg_start_decompress(&cinfo_);
    row_.resize(size_t{cinfo_.output_width} * static_cast<size_t>(cinfo_.output_components));
    while (cinfo_.output_scanline < cinfo_.output_height) {
      JSAMPROW rows[1] = {row_.data()};
      jpeg_read_scanlines(&cinfo_, rows, 1);
    }
    Probe();
    return true;
  }

  // The bytes of the probe itself, taken off what the least limit says.
  static constexpr long kProbeBytes = 2 * sizeof(JBLOCK);

 private:
  struct Errors {
    jpeg_error_mgr pub;
    std::jmp_buf jump;
    CountedDecompressor* self = nullptr;
  };

  void Probe() {
    auto* common = reinterpret_cast<j_common_ptr>(&cinfo_);
    cinfo_.mem->request_virt_barray(common, JPOOL_IMAGE, FALSE, 1, 2, 1);
    realize_(common);
  }

  jpeg_decompress_struct cinfo_{};
  Errors err_{};
  JpegLibraryBytes rule_;
  void (*realize_)(j_common_ptr) = nullptr;
  std::vector<uint8_t> row_;  // outside the calls that may jump
  bool ready_ = false;
};

// The least max_memory_to_use under which the check passes: what the library counts there.
template <typename Check>
uint64_t LibraryCount(const Bytes& file, Check check) {
  long low = 1, high = 1L << 31;
  while (low < high) {
    const long mid = low + (high - low) / 2;
    CountedDecompressor decompressor(file, mid);
    if (check(decompressor)) {
      high = mid;
    } else {
      low = mid + 1;
    }
  }
  return static_cast<uint64_t>(low - CountedDecompressor::kProbeBytes);
}

struct Case {
  const Sampling* sampling;
  int width, height;
  bool progressive;
  Bytes file;
  std::string Name() const {
    return std::string(sampling->name) + " " + std::to_string(width) + "x" +
           std::to_string(height) + (progressive ? " progressive" : " baseline");
  }
};

// Each size of the grid across a 100-row picture and down a 100-column one, and the largest;
// made once for all the tests.
const std::vector<Case>& Grid() {
  static const std::vector<Case> cases = [] {
    std::vector<Case> made;
    for (const Sampling& sampling : kSamplings) {
      for (bool progressive : {false, true}) {
        std::vector<std::pair<int, int>> sizes = {{4096, 4096}};
        for (int size : kSizes) {
          sizes.emplace_back(size, 100);
          if (size != 100) sizes.emplace_back(100, size);
        }
        for (auto [width, height] : sizes) {
          made.push_back({&sampling, width, height, progressive,
                          MakeCase(sampling, width, height, progressive)});
        }
      }
    }
    return made;
  }();
  return cases;
}

// What the rule may add to the library's count: the slack of pools it cannot tell will be
// needed, and no more than an eighth beyond.
constexpr uint64_t kAllowedSlack = uint64_t{64} << 10;

TEST(JpegMemoryTest, TheRuleCoversWhatTheLibraryCountsAndLittleMore) {
  for (const Case& c : Grid()) {
    SCOPED_TRACE(c.Name());
    const Bytes& file = c.file;
    const JpegLibraryBytes rule = CountedDecompressor(file, 0).rule();
    const uint64_t stated = rule.working + rule.coefficients;
    const uint64_t counted =
        LibraryCount(file, [](CountedDecompressor& d) { return d.PassesStartCheck(); });
    EXPECT_GE(stated, counted);
    EXPECT_LE(stated, counted + counted / 8 + kAllowedSlack);
    EXPECT_EQ(rule.coefficients == 0, !c.progressive);
    if (uint64_t{static_cast<uint32_t>(c.width)} * c.height <= 241 * 100) {
      // What the library takes once the decoding has started (Huffman tables for each scan)
      // is covered too.
      EXPECT_GE(stated,
                LibraryCount(file, [](CountedDecompressor& d) { return d.PassesEndCheck(); }));
    }
  }
}

// Decodes rows down the whole picture, as the render route limits it; the error, or empty.
std::string DecodeUnderStatedLimit(const Bytes& file) {
  auto decoded = thumbtest::Decode(thumbtest::Format::kJpeg, file);
  if (!decoded) return decoded.error().message();
  Picture& picture = **decoded;
  picture.LimitBytes(picture.DecodeBytes(100, 100));
  std::vector<int64_t> rows;
  const int64_t height = picture.bounds().max_y;
  for (int64_t y = 0; y < height; y += 1 + height / 100) rows.push_back(y);
  if (auto prepared = picture.Prepare(rows); !prepared) return prepared.error().message();
  for (int64_t y : rows) {
    if (auto row = picture.Row(y); !row) return row.error().message();
  }
  return "";
}

TEST(JpegMemoryTest, EachPictureDecodesUnderTheLimitItStates) {
  for (const Case& c : Grid()) {
    EXPECT_EQ(DecodeUnderStatedLimit(c.file), "") << c.Name();
  }
}

}  // namespace
}  // namespace thumbnail
