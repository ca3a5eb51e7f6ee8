// SPDX-License-Identifier: GPL-3.0-or-later
// The built-in assets: the gzip reader's results and messages, the exact name lookup, and what the
// assets hold once decompressed.
#include "ostrel/assets.h"

#include <gtest/gtest.h>
#include <png.h>
#include <zlib.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace ostrel {
namespace {

// Checks DecompressAsset on gzip streams built in memory, and Asset on the names it must find or
// refuse. Gzip packs a text with zlib, and the failure cases cut or alter such a stream, so their
// offsets rest on its layout: a 10-byte header, the deflate data and an 8-byte trailer. ErrorOf
// turns a result into text for comparisons and failure output. SourceFile reads an asset's source
// from the tree, to be compared byte for byte with the built-in copy.
std::vector<uint8_t> Gzip(const std::string& text) {
  z_stream stream{};
  // Adding 16 to MAX_WBITS makes zlib write a gzip header and trailer instead of its own wrapper.
  EXPECT_EQ(deflateInit2(&stream, 9, Z_DEFLATED, 16 + MAX_WBITS, 8, Z_DEFAULT_STRATEGY), Z_OK);
  // The single deflate call below must finish the stream, so the buffer has to hold the worst case
  // from the start.
  std::vector<uint8_t> out(deflateBound(&stream, text.size()) + 32);
  stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(text.data()));
  stream.avail_in = text.size();
  stream.next_out = out.data();
  stream.avail_out = out.size();
  EXPECT_EQ(deflate(&stream, Z_FINISH), Z_STREAM_END);
  out.resize(stream.total_out);
  deflateEnd(&stream);
  return out;
}

// A success gives a marker text, so a case that wrongly succeeds shows up as a mismatch with the
// expected message.
std::string ErrorOf(const base::Result<std::string>& result) {
  return result ? "(no error)" : result.error().message();
}

// A file that cannot be opened gives an empty string, which differs from an asset with any
// content.
std::string SourceFile(const std::string& relative) {
  std::ifstream in(std::string(TEST_SOURCE_DIR) + "/../../" + relative, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

TEST(DecompressAsset, ReturnsTheWholeStream) {
  // Far larger than its compressed form, so the output buffer has to grow many times.
  std::string text;
  for (int i = 0; i < 100000; ++i) text += "line " + std::to_string(i % 7) + "\n";
  const std::vector<uint8_t> stored = Gzip(text);
  // Guards the premise of the test: the text is 100000 lines of 7 bytes, 700000 in all, so the
  // stream must stay under 35000 bytes.
  ASSERT_LT(stored.size() * 20, text.size());
  const base::Result<std::string> out = DecompressAsset(stored, "big.txt");
  ASSERT_TRUE(out) << ErrorOf(out);
  EXPECT_EQ(*out, text);

  // A valid stream of an empty text succeeds, unlike the input of no bytes in the next test.
  const base::Result<std::string> empty = DecompressAsset(Gzip(""), "empty");
  ASSERT_TRUE(empty) << ErrorOf(empty);
  EXPECT_EQ(*empty, "");
}

TEST(DecompressAsset, NamesTheAssetAndTheReason) {
  const std::vector<uint8_t> good = Gzip("html,body { margin: 0; }\n");
  struct Case {
    const char* what;
    std::vector<uint8_t> stored;
    std::string message;
  };
  std::vector<Case> cases;
  cases.push_back({"nothing at all", {}, "Read \"app.css\": unexpected EOF"});
  cases.push_back(
      {"header only", {good.begin(), good.begin() + 10}, "Read \"app.css\": unexpected EOF"});
  // The trailer holds the CRC-32 and the length, four bytes each. Without it the deflate data is
  // complete, yet the stream must still count as cut short.
  cases.push_back({"cut before the trailer",
                   {good.begin(), good.end() - 8},
                   "Read \"app.css\": unexpected EOF"});
  cases.push_back({"cut inside the trailer",
                   {good.begin(), good.end() - 3},
                   "Read \"app.css\": unexpected EOF"});
  Case header{"not gzip", good, "Read \"app.css\": incorrect header check"};
  // A gzip stream starts with 0x1f, so this changes a single bit.
  header.stored[0] = 0x1e;
  cases.push_back(header);
  Case block{"invalid block type", good, "Read \"app.css\": invalid block type"};
  // Byte 10 is the first after the header. Its low three bits open the deflate block: 0x07 is
  // binary 111, one bit for the final flag and two for the type.
  block.stored[10] = 0x07;  // final block of the reserved type 3
  cases.push_back(block);
  Case crc{"checksum", good, "Read \"app.css\": incorrect data check"};
  // Eight bytes from the end is the lowest byte of the CRC-32; the data itself stays intact.
  crc.stored[crc.stored.size() - 8] ^= 0xff;
  cases.push_back(crc);
  Case length{"length", good, "Read \"app.css\": incorrect length check"};
  // The last byte is the highest of the little-endian length, so the flip adds 2^24 to it while
  // the CRC-32 still matches.
  length.stored[length.stored.size() - 1] ^= 0x01;
  cases.push_back(length);
  for (const Case& c : cases) {
    EXPECT_EQ(ErrorOf(DecompressAsset(c.stored, "app.css")), c.message) << c.what;
  }
  // The name is quoted with escapes.
  EXPECT_EQ(ErrorOf(DecompressAsset({}, "a\"b\n")), "Read \"a\\\"b\\n\": unexpected EOF");
}

TEST(Asset, MatchesNamesExactly) {
  for (const char* name : {"App.css", "app.css/", "css/app.css", "/app.css", "app.css\\",
                           "\\app.css", "folder\\file.png", "", ".", "app.cs", "FILE.PNG"}) {
    EXPECT_EQ(ErrorOf(Asset(name)), "Asset " + std::string(name) + " not found") << name;
  }
}

TEST(Asset, StylesheetHoldsEveryRuleInOrder) {
  const base::Result<std::string> css = Asset("app.css");
  ASSERT_TRUE(css) << ErrorOf(css);
  EXPECT_EQ(*css, SourceFile("ostrel/assets/app.css"));
  size_t at = 0;
  // The brace after each selector keeps ".item" from matching ".item-list" or ".item:hover".
  for (const char* selector :
       {"html,body {", ".item-list {", ".item {", ".item:hover {", ".item:active {", ".thumb {",
        ".thumb.hidden {", ".thumb.folder {", ".thumb.file {", ".caption {"}) {
    // Each search resumes at the previous hit, so a selector that stands before its predecessor is
    // not found.
    at = css->find(selector, at);
    ASSERT_NE(at, std::string::npos) << selector << " missing or out of order";
  }
  for (const char* value :
       {"font-family: \"Segoe UI\", sans-serif;", "overflow-y: scroll;", "width: 110px;",
        "height: 150px;", "background: rgb(229, 243, 255);", "background: rgb(204, 232, 255);",
        "border: 1px solid rgb(153, 209, 255);", "background-repeat: no-repeat !important;",
        "background-position: center center !important;", "opacity: 0.5;",
        "url('/static/folder.png')", "url('/static/file.png')", "text-overflow: ellipsis;"}) {
    EXPECT_NE(css->find(value), std::string::npos) << value;
  }
}

TEST(Asset, IconsAreHundredSquareRgbaPictures) {
  for (const char* name : {"file.png", "folder.png"}) {
    const base::Result<std::string> bytes = Asset(name);
    ASSERT_TRUE(bytes) << ErrorOf(bytes);
    EXPECT_EQ(*bytes, SourceFile(std::string("ostrel/assets/") + name));
    // Colour type and bit depth straight from the header; libpng decodes the rest.
    ASSERT_GT(bytes->size(), 26u);
    // The signature takes 8 bytes, the chunk's length and type 8, width and height 8, which puts
    // the bit depth at offset 24 and the colour type at 25.
    EXPECT_EQ(static_cast<uint8_t>((*bytes)[24]), 8) << name;  // bit depth
    EXPECT_EQ(static_cast<uint8_t>((*bytes)[25]), 6) << name;  // RGBA
    png_image image{};
    image.version = PNG_IMAGE_VERSION;
    ASSERT_TRUE(png_image_begin_read_from_memory(&image, bytes->data(), bytes->size())) << name;
    EXPECT_EQ(image.width, 100u);
    EXPECT_EQ(image.height, 100u);
    // Must be set between the two libpng calls: the first fills in the file's own format, the
    // second converts to the one found here, and PNG_IMAGE_SIZE computes the buffer from it.
    image.format = PNG_FORMAT_RGBA;
    std::vector<uint8_t> pixels(PNG_IMAGE_SIZE(image));
    ASSERT_TRUE(png_image_finish_read(&image, nullptr, pixels.data(), 0, nullptr)) << name;
    // Transparent corners, an opaque centre.
    EXPECT_EQ(pixels[3], 0) << name;
    // Alpha is the last of a pixel's four bytes. The bottom right pixel is number 99 * 100 + 99 =
    // 9999, so its alpha is at 39999, the end of the buffer.
    EXPECT_EQ(pixels[(99 * 100 + 99) * 4 + 3], 0) << name;
    EXPECT_EQ(pixels[(50 * 100 + 50) * 4 + 3], 255) << name;
  }
}

}  // namespace
}  // namespace ostrel
