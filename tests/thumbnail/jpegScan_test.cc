// SPDX-License-Identifier: GPL-3.0-or-later
// The parallel entropy decoder against libjpeg: every coefficient of files libjpeg writes (sizes,
// samplings, tables, qualities, restart intervals, content that falls into step late or never, a
// CMYK file whose components share their tables and is left to libjpeg), on pools of several
// sizes and with chunks forced small; then the thumbnails of both paths, and broken data.
#include "thumbnail/image/jpegScan.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "base/taskPool.h"
#include "tests/thumbnail/image_testutil.h"
#include "thumbnail/Thumbnailer.h"
#include "thumbnail/image/pictureFormat.h"
#include "thumbnail/stillRender.h"

namespace thumbnail {
namespace {

using thumbtest::Bytes;
using thumbtest::JpegRecipe;

enum class Content { kNoise, kPhoto, kFlat, kChecker };

// Content that falls into step at once (noise, a photo-like mix) or may never (flat, checkers).
std::function<void(int, uint8_t*)> Fill(Content content, int width, int components) {
  return [=](int y, uint8_t* row) {
    uint32_t noise = static_cast<uint32_t>(y) * 2654435761u + 17;
    for (int x = 0; x < width; ++x) {
      noise = noise * 1103515245u + 12345u;
      for (int c = 0; c < components; ++c) {
        uint8_t v = 0;
        switch (content) {
          case Content::kNoise:
            v = static_cast<uint8_t>(noise >> (8 + 4 * c));
            break;
          case Content::kPhoto:
            v = static_cast<uint8_t>((x * (c + 1) + y * 2) / 3 + ((noise >> 27) & 15) +
                                     (((x / 37) ^ (y / 23)) & 1) * 60);
            break;
          case Content::kFlat:
            v = static_cast<uint8_t>(90 + 40 * c);
            break;
          case Content::kChecker:
            v = static_cast<uint8_t>((((x / 8) + (y / 8)) & 1) ? 230 : 20);
            break;
        }
        row[x * components + c] = v;
      }
    }
  };
}

struct Case {
  std::string name;
  JpegRecipe recipe;
  Content content = Content::kPhoto;
  bool shared_tables = false;  // every component codes with the same tables: libjpeg's alone

  // Periodic content may never fall into step, and is then libjpeg's too.
  bool may_fall_back() const { return content == Content::kFlat || content == Content::kChecker; }
};

// An APP1 payload whose big-endian TIFF holds one tag: the orientation.
Bytes OrientationExif(uint8_t orientation) {
  return {'E',  'x',  'i', 'f', 0, 0, 'M', 'M', 0, 42,          0, 0, 0, 8, 0, 1,
          0x01, 0x12, 0,   3,   0, 0, 0,   1,   0, orientation, 0, 0, 0, 0, 0, 0};
}

std::vector<Case> Cases() {
  std::vector<Case> cases;
  auto add = [&](std::string name, int width, int height, int h, int v, Content content) {
    Case c;
    c.name = name;
    c.recipe.width = width;
    c.recipe.height = height;
    c.recipe.lumaH = h;
    c.recipe.lumaV = v;
    c.content = content;
    cases.push_back(c);
    return &cases.back();
  };
  for (int size : {1, 2, 7, 8, 9, 15, 16, 17, 31, 33}) {
    add("444 " + std::to_string(size), size, size, 1, 1, Content::kNoise);
    add("420 " + std::to_string(size), size, 33 - size + 1, 2, 2, Content::kPhoto);
  }
  add("422", 301, 203, 2, 1, Content::kPhoto);
  add("411", 333, 97, 4, 1, Content::kNoise);
  add("1x2", 129, 211, 1, 2, Content::kPhoto);
  add("420 q75", 640, 480, 2, 2, Content::kPhoto)->recipe.quality = 75;
  add("420 q100 noise", 400, 300, 2, 2, Content::kNoise)->recipe.quality = 100;
  add("444 optimised", 517, 389, 1, 1, Content::kPhoto)->recipe.optimize = true;
  add("420 optimised q98", 777, 555, 2, 2, Content::kNoise)->recipe.optimize = true;
  add("420 restarts", 613, 401, 2, 2, Content::kPhoto)->recipe.restartRows = 1;
  add("444 restarts q95", 333, 222, 1, 1, Content::kNoise)->recipe.restartRows = 3;
  // Turned upright by an EXIF orientation: the scaler's columns are then stored rows or mirrored.
  for (uint8_t orientation : {3, 6, 7}) {
    Case* turned =
        add("420 orientation " + std::to_string(orientation), 1200, 500, 2, 2, Content::kPhoto);
    turned->recipe.app1 = {OrientationExif(orientation)};
  }
  add("420 flat", 800, 600, 2, 2, Content::kFlat);
  add("420 checkers", 800, 600, 2, 2, Content::kChecker);
  add("large 420", 2400, 1600, 2, 2, Content::kPhoto)->recipe.quality = 95;
  add("large 444 noise", 1500, 1100, 1, 1, Content::kNoise);
  Case* grey = add("grey", 999, 707, 1, 1, Content::kPhoto);
  grey->recipe = thumbtest::GreyJpeg(999, 707);
  Case* grey_restarts = add("grey restarts", 201, 333, 1, 1, Content::kNoise);
  grey_restarts->recipe = thumbtest::GreyJpeg(201, 333);
  grey_restarts->recipe.restartRows = 2;
  Case* cmyk = add("cmyk", 301, 157, 1, 1, Content::kNoise);
  cmyk->recipe = thumbtest::CmykJpeg(301, 157);
  cmyk->recipe.quality = 90;
  cmyk->shared_tables = true;
  for (Case& c : cases) {
    c.recipe.fill = Fill(c.content, c.recipe.width, c.recipe.components);
  }
  return cases;
}

// A libjpeg decompressor that has read a file's header from memory.
struct HeaderRead {
  explicit HeaderRead(const Bytes& file) {
    cinfo.err = jpeg_std_error(&err);
    jpeg_create_decompress(&cinfo);
    jpeg_mem_src(&cinfo, file.data(), file.size());
    jpeg_read_header(&cinfo, TRUE);
  }
  ~HeaderRead() { jpeg_destroy_decompress(&cinfo); }

  jpeg_decompress_struct cinfo{};
  jpeg_error_mgr err{};
};

// Each component's blocks, row after row, as jpeg_read_coefficients gives them.
std::vector<std::vector<int16_t>> LibjpegCoefficients(const Bytes& file) {
  HeaderRead read(file);
  jpeg_decompress_struct& cinfo = read.cinfo;
  jvirt_barray_ptr* arrays = jpeg_read_coefficients(&cinfo);
  std::vector<std::vector<int16_t>> out(static_cast<size_t>(cinfo.num_components));
  for (int c = 0; c < cinfo.num_components; ++c) {
    const jpeg_component_info& component = cinfo.comp_info[c];
    for (JDIMENSION y = 0; y < component.height_in_blocks; ++y) {
      JBLOCKARRAY row = cinfo.mem->access_virt_barray(reinterpret_cast<j_common_ptr>(&cinfo),
                                                      arrays[c], y, 1, FALSE);
      for (JDIMENSION x = 0; x < component.width_in_blocks; ++x) {
        out[static_cast<size_t>(c)].insert(out[static_cast<size_t>(c)].end(), row[0][x],
                                           row[0][x] + DCTSIZE2);
      }
    }
  }
  jpeg_finish_decompress(&cinfo);
  return out;
}

// The same from the scan decoder, or nothing when it leaves the file to libjpeg; `refused` tells
// whether it would not take the file at all.
std::optional<std::vector<std::vector<int16_t>>> ScanCoefficients(const Bytes& file,
                                                                  base::TaskPool* pool,
                                                                  size_t chunk_bytes,
                                                                  bool* refused) {
  HeaderRead read(file);
  jpeg_decompress_struct& cinfo = read.cinfo;
  std::unique_ptr<JpegScanDecoder> scan = JpegScanDecoder::ForScan(cinfo);
  std::optional<std::vector<std::vector<int16_t>>> out;
  *refused = scan == nullptr;
  if (scan == nullptr) return out;
  const ScanLayout& layout = scan->layout();
  std::span<const uint8_t> rest(cinfo.src->next_input_byte, cinfo.src->bytes_in_buffer);
  const bool restarts = layout.restart_interval != 0;
  const ptrdiff_t end = FindEntropyEnd(rest, restarts);
  EntropyData data;
  if (end < 0 || !UnstuffCopy(rest.first(static_cast<size_t>(end)), restarts, &data) ||
      !scan->Locate(std::move(data), pool, pool ? pool->workers() + 1 : 1, chunk_bytes)) {
    return out;
  }
  out.emplace(static_cast<size_t>(cinfo.num_components));
  for (int c = 0; c < cinfo.num_components; ++c) {
    const jpeg_component_info& component = cinfo.comp_info[c];
    (*out)[static_cast<size_t>(c)].assign(
        size_t{component.width_in_blocks} * component.height_in_blocks * DCTSIZE2, 0);
  }
  std::vector<int16_t> mcu(layout.mcu_coefficients());
  size_t hint = 0;
  for (uint32_t r = 0; r < layout.mcu_rows; ++r) {
    for (uint32_t m = 0; m < layout.mcus_per_row; ++m) {
      std::fill(mcu.begin(), mcu.end(), int16_t{0});
      EXPECT_TRUE(scan->DecodeMcuAt(uint64_t{r} * layout.mcus_per_row + m, mcu.data(), &hint))
          << "row " << r << " MCU " << m;
      int block = 0;
      for (int c = 0; c < cinfo.comps_in_scan; ++c) {
        const jpeg_component_info& component = *cinfo.cur_comp_info[c];
        const int h = layout.components == 1 ? 1 : component.h_samp_factor;
        const int v = layout.components == 1 ? 1 : component.v_samp_factor;
        for (int by = 0; by < v; ++by) {
          for (int bx = 0; bx < h; ++bx, ++block) {
            const uint32_t x = m * static_cast<uint32_t>(h) + static_cast<uint32_t>(bx);
            const uint32_t y = r * static_cast<uint32_t>(v) + static_cast<uint32_t>(by);
            // Blocks past the component's edge pad the MCU; libjpeg keeps none of them.
            if (x >= component.width_in_blocks || y >= component.height_in_blocks) continue;
            std::memcpy(&(*out)[static_cast<size_t>(component.component_index)]
                               [(size_t{y} * component.width_in_blocks + x) * DCTSIZE2],
                        &mcu[static_cast<size_t>(block) * DCTSIZE2], DCTSIZE2 * sizeof(int16_t));
          }
        }
      }
    }
  }
  return out;
}

TEST(JpegScanDecoderTest, EveryCoefficientAsLibjpegReadsIt) {
  std::vector<std::unique_ptr<base::TaskPool>> pools;
  for (int workers : {1, 3, 7, 14}) pools.push_back(std::make_unique<base::TaskPool>(workers));
  for (const Case& c : Cases()) {
    SCOPED_TRACE(c.name);
    const Bytes file = thumbtest::MakeJpeg(c.recipe);
    const auto expected = LibjpegCoefficients(file);
    struct Run {
      base::TaskPool* pool;
      size_t chunk_bytes;
    };
    std::vector<Run> runs = {{nullptr, 0}, {nullptr, 64}};
    for (auto& pool : pools) runs.push_back({pool.get(), 64});
    runs.push_back({pools.back().get(), 0});
    runs.push_back({pools.back().get(), 1000});
    for (const Run& run : runs) {
      SCOPED_TRACE(::testing::Message() << "threads " << (run.pool ? run.pool->workers() + 1 : 1)
                                        << ", chunks of " << run.chunk_bytes);
      bool refused = false;
      const auto ours = ScanCoefficients(file, run.pool, run.chunk_bytes, &refused);
      ASSERT_EQ(refused, c.shared_tables);
      if (!c.shared_tables && (!c.may_fall_back() || run.chunk_bytes == 0)) {
        ASSERT_TRUE(ours.has_value());
      }
      if (ours) {
        EXPECT_TRUE(*ours == expected);
      }
    }
  }
}

// What the thumbnailer makes of a file with the settings given: its bytes, or its error.
std::string Render(const Bytes& file, const JpegParallelSettings& settings) {
  SetJpegParallel(settings);
  static const RenderSpec render = NewThumbnailer(100, 100, 1)->render_spec();
  thumbtest::MemFile memory(file);
  auto picture = ReadPictureHeader(*FindPictureFormat(".jpg"), memory.fd());
  std::string outcome;
  if (!picture) {
    outcome = "error: " + picture.error().message();
  } else if (auto out = RenderScaledImage(render, **picture); !out) {
    outcome = "error: " + out.error().message();
  } else {
    outcome.assign((*out)->begin(), (*out)->end());
  }
  SetJpegParallel(JpegParallelSettings{});
  return outcome;
}

JpegParallelSettings Alone() {
  JpegParallelSettings settings;
  settings.enabled = false;
  return settings;
}

// Every picture on `pool`, in chunks of `chunk_bytes`.
JpegParallelSettings Pooled(base::TaskPool* pool, size_t chunk_bytes) {
  JpegParallelSettings settings;
  settings.pool = pool;
  settings.min_pixels = 0;
  settings.chunk_bytes = chunk_bytes;
  return settings;
}

Bytes Thumbnail(const Bytes& file, const JpegParallelSettings& settings) {
  const std::string outcome = Render(file, settings);
  EXPECT_NE(outcome.rfind("error: ", 0), 0u) << outcome;
  return Bytes(outcome.begin(), outcome.end());
}

TEST(JpegScanDecoderTest, ThumbnailsAsTheLibjpegPathMakesThem) {
  base::TaskPool pool(6);
  const JpegParallelSettings alone = Alone(), pooled = Pooled(&pool, 256);
  const std::vector<Case> cases = Cases();
  // The first decoding on the pool runs the start-up check, which counts scans of its own.
  Thumbnail(thumbtest::MakeJpeg(cases.front().recipe), pooled);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Bytes file = thumbtest::MakeJpeg(c.recipe);
    const uint64_t before = JpegParallelScans();
    EXPECT_EQ(Thumbnail(file, pooled), Thumbnail(file, alone));
    if (c.shared_tables) {
      EXPECT_EQ(JpegParallelScans(), before);
    } else if (!c.may_fall_back()) {
      EXPECT_EQ(JpegParallelScans(), before + 1);
    }
  }
}

// With the process's pool a render takes the threads that the machine has free when it starts:
// none free but its own, and it decodes alone; a few or many, and it decodes on the pool.
TEST(JpegScanDecoderTest, TheProcesssPoolOnlyWhenTheMachineHasCoresFree) {
  JpegRecipe recipe;
  recipe.width = 640;
  recipe.height = 480;
  recipe.fill = Fill(Content::kPhoto, recipe.width, 3);
  const Bytes file = thumbtest::MakeJpeg(recipe);
  const Bytes expected = Thumbnail(file, Alone());
  struct Case {
    int (*free_threads)(int);
    bool on_pool;
  };
  const Case cases[] = {
      {[](int) { return 1; }, false}, {[](int) { return 0; }, false}, {[](int) { return 2; }, true},
      {[](int) { return 64; }, true}, {[](int) { return 1; }, false},
  };
  JpegParallelSettings shared = Pooled(nullptr, 0);
  // The first decoding on the pool runs the start-up check, which counts scans of its own.
  shared.free_threads = [](int) { return 64; };
  Thumbnail(file, shared);
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << "free threads " << c.free_threads(0));
    shared.free_threads = c.free_threads;
    const uint64_t before = JpegParallelScans();
    EXPECT_EQ(Thumbnail(file, shared), expected);
    EXPECT_EQ(JpegParallelScans(), before + (c.on_pool ? 1 : 0));
  }
}

// Data cut short before the end marker (the last MCU, or many rows), or with a byte changed in
// the middle: libjpeg's own answer, error or pixels, comes out either way.
TEST(JpegScanDecoderTest, BrokenDataGivesLibjpegsAnswer) {
  base::TaskPool pool(3);
  const JpegParallelSettings alone = Alone(), pooled = Pooled(&pool, 64);
  JpegRecipe recipe;
  recipe.width = 300;
  recipe.height = 200;
  recipe.fill = Fill(Content::kPhoto, recipe.width, 3);
  for (int restart_rows : {0, 1}) {
    recipe.restartRows = restart_rows;
    const Bytes file = thumbtest::MakeJpeg(recipe);
    for (size_t cut : {size_t{1}, size_t{3}, size_t{40}, file.size() / 3}) {
      SCOPED_TRACE(::testing::Message() << "restarts " << restart_rows << ", cut " << cut);
      Bytes shorter(file.begin(), file.end() - 2 - static_cast<ptrdiff_t>(cut));
      shorter.insert(shorter.end(), {0xFF, 0xD9});
      EXPECT_EQ(Render(shorter, pooled), Render(shorter, alone));
    }
    for (size_t at : {file.size() / 2, file.size() * 3 / 4}) {
      SCOPED_TRACE(::testing::Message() << "restarts " << restart_rows << ", changed at " << at);
      Bytes changed = file;
      changed[at] ^= 0x5A;
      EXPECT_EQ(Render(changed, pooled), Render(changed, alone));
    }
    // Fill bytes before a stuffed zero: one data byte 0xFF to libjpeg's careful reader, a marker
    // to its fast one, which leaves what it decoded past it in the blocks.
    const Bytes stuffed = {0xFF, 0x00};
    const auto zero = std::search(file.begin() + static_cast<ptrdiff_t>(file.size() / 3),
                                  file.end(), stuffed.begin(), stuffed.end());
    ASSERT_NE(zero, file.end());
    Bytes filled(file.begin(), zero);
    filled.insert(filled.end(), {0xFF, 0xFF, 0xFF});
    filled.insert(filled.end(), zero, file.end());
    SCOPED_TRACE(::testing::Message() << "restarts " << restart_rows << ", fill bytes");
    EXPECT_EQ(Render(filled, pooled), Render(filled, alone));
  }
}

}  // namespace
}  // namespace thumbnail
