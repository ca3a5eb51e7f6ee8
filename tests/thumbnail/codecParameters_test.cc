// SPDX-License-Identifier: GPL-3.0-or-later
// The frame a decoder will see: parameter sets written bit by bit here (H.264 and HEVC SPS, the
// AV1 sequence header, VP9 key frames, their configuration records and Annex B streams), and
// real clips made by ffmpeg whose containers are edited to state a smaller frame than they hold.
#include "thumbnail/video/codecParameters.h"

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <vector>

#include "gtest/gtest.h"
#include "tests/support/tempdir.h"
#include "tests/thumbnail/image_testutil.h"
#include "thumbnail/video/bitReader.h"
#include "thumbnail/video/container.h"

namespace thumbnail {
namespace {

using thumbtest::Bytes;

// Writes fields most significant bit first, as the parameter sets store them.
class BitWriter {
 public:
  // Writes the low count bits of value, highest first. Higher bits are dropped, a count of 0
  // writes nothing, and count must stay within the 64 bits of value.
  BitWriter& Bits(uint64_t value, int count) {
    for (int i = count - 1; i >= 0; --i) Bit((value >> i) & 1);
    return *this;
  }
  BitWriter& Flag(bool value) { return Bits(value, 1); }
  // Exp-Golomb code: value + 1 in binary, behind one zero fewer than it has digits. For 4, value +
  // 1 is 101 and length is 2, so 00101 is written; 0 becomes a single 1.
  BitWriter& Ue(uint64_t value) {
    int length = 0;
    while ((value + 1) >> (length + 1)) ++length;
    Bits(0, length);
    return Bits(value + 1, length + 1);
  }
  // Signed numbers map onto unsigned ones, positives to odd and the rest to even: 1 gives 1, -1
  // gives 2, 2 gives 3, -3 gives 6.
  BitWriter& Se(int64_t value) { return Ue(value > 0 ? 2 * value - 1 : -2 * value); }
  // With the stop bit and the zeros to the byte's end.
  Bytes Rbsp() {
    // Padding goes into a copy, so the writer itself can still take more fields. When the fields
    // already fill whole bytes, the stop bit opens a new byte of 0x80.
    BitWriter copy = *this;
    copy.Bit(1);
    while (copy.count_ % 8) copy.Bit(0);
    return copy.bytes_;
  }
  Bytes Aligned() {
    // Pads with zeros alone and adds nothing when the count is already a multiple of 8. AV1 and
    // VP9 headers use this form, since the stop bit belongs to the H.264 and HEVC payloads.
    BitWriter copy = *this;
    while (copy.count_ % 8) copy.Bit(0);
    return copy.bytes_;
  }

 private:
  void Bit(int bit) {
    // Each new byte starts as zero, so only 1 bits need setting. Bit 10, for example, sets 0x80 >>
    // 2 = 0x20 in the second byte.
    if (count_ % 8 == 0) bytes_.push_back(0);
    if (bit) bytes_.back() |= 0x80 >> (count_ % 8);
    ++count_;
  }
  Bytes bytes_;
  size_t count_ = 0;
};

// A NAL unit as a stream stores it: its header, then the payload with a 3 after every two zeros
// that a byte of 0 to 3 follows.
Bytes Nal(Bytes header, const Bytes& payload) {
  int zeros = 0;
  for (uint8_t byte : payload) {
    // The inserted 3 ends the run, and the byte after it counts from fresh: four zeros are stored
    // as 0 0 3 0 0. The test comes before the byte is counted, because the 3 must stand in front
    // of it.
    if (zeros >= 2 && byte <= 3) {
      header.push_back(3);
      zeros = 0;
    }
    zeros = byte == 0 ? zeros + 1 : 0;
    header.push_back(byte);
  }
  return header;
}

// The defaults give 120 x 16 = 1920 by 68 x 16 = 1088. A height unit is 16 rows when frames_only
// is set and 32 when not, so 18 units of an interlaced stream are 576 rows.
struct H264Fields {
  uint32_t profile = 66;
  uint32_t width_mbs = 120, height_units = 68;
  bool frames_only = true;
  uint32_t luma_depth = 0;   // for profiles with chroma fields
  bool scaling = false;      // a scaling matrix with one list
  uint32_t order_type = 0;   // picture order count type
  uint32_t crop_bottom = 0;  // in crop units
};

// Field order is the standard's and must not change: nothing marks where a field starts, so one
// extra or lost bit shifts all that follow.
Bytes H264Sps(const H264Fields& f) {
  BitWriter bits;
  // Profile, no constraint flags, level 0: the zeros that emulation prevention breaks up.
  bits.Bits(f.profile, 8).Bits(0, 8).Bits(0, 8).Ue(0);
  // Only profile 110 writes these fields here, so luma_depth and scaling have no effect with
  // another profile. The depths are stored as the excess over 8: 2 means 10 bits.
  if (f.profile == 110) {
    bits.Ue(1).Ue(f.luma_depth).Ue(f.luma_depth).Flag(false).Flag(f.scaling);
    if (f.scaling) {
      bits.Flag(true);
      // The list holds differences from a starting scale of 8, so the values run 16, 17 and on to
      // 31. None reaches 0, which would end the list early, so a parser has to read all sixteen.
      for (int i = 0; i < 16; ++i) bits.Se(i == 0 ? 8 : 1);
      // Eight lists are announced for 4:2:0. The first was written above, and these flags mark the
      // other seven as absent.
      for (int i = 1; i < 8; ++i) bits.Flag(false);
    }
  }
  bits.Ue(0).Ue(f.order_type);
  if (f.order_type == 0) bits.Ue(2);
  // The fourth number, 2, is the count of the offsets that follow it, so it must match the two
  // last Se calls. Order type 2 has no fields of its own and matches neither branch.
  if (f.order_type == 1) bits.Flag(false).Se(-3).Se(2).Ue(2).Se(1).Se(-1);
  bits.Ue(4).Flag(false).Ue(f.width_mbs - 1).Ue(f.height_units - 1).Flag(f.frames_only);
  // The flag for macroblock-adaptive coding exists only in streams that may hold fields.
  if (!f.frames_only) bits.Flag(false);
  bits.Flag(true).Flag(f.crop_bottom > 0);
  // Left, right and top are 0. A unit is two rows in a 4:2:0 progressive frame, so a crop_bottom
  // of 4 takes 8 rows off 1088 and leaves 1080.
  if (f.crop_bottom > 0) bits.Ue(0).Ue(0).Ue(0).Ue(f.crop_bottom);
  bits.Flag(false);  // no VUI
  return Nal({0x67}, bits.Rbsp());
}

// Unlike H264Fields, the sides are in pixels. The depth is again the excess over 8, so the default
// 2 is 10 bits, and 4 chroma rows of cropping remove 8 picture rows.
struct HevcFields {
  uint32_t sub_layers = 0;
  uint32_t width = 3840, height = 2160;
  uint32_t crop_bottom = 0;  // in chroma rows
  uint32_t depth = 2;
};

Bytes HevcSps(const HevcFields& f) {
  BitWriter bits;
  bits.Bits(0, 4).Bits(f.sub_layers, 3).Flag(true);
  // These 96 bits start on a byte boundary, after the 4 + 3 + 1 bits above. The six zero bytes
  // behind 0x90 make Nal insert two 3s, so a parser that leaves them in would misread the sides.
  bits.Bits(0x01600000, 32).Bits(0x90000000, 32).Bits(0, 24).Bits(153, 8);  // general PTL
  for (uint32_t i = 0; i < f.sub_layers; ++i) bits.Flag(true).Flag(true);
  // The two flags per sub-layer are filled up to eight layers' worth, 16 bits in all: two
  // sub-layers write 4 flag bits and 12 zeros. Without sub-layers the padding is absent too.
  if (f.sub_layers > 0) bits.Bits(0, 2 * (8 - f.sub_layers));
  // Each announced sub-layer takes 88 bits of profile and 8 of level, which a parser must skip to
  // reach the size.
  for (uint32_t i = 0; i < f.sub_layers; ++i) bits.Bits(0, 32).Bits(0, 32).Bits(0, 24).Bits(90, 8);
  bits.Ue(0).Ue(1).Ue(f.width).Ue(f.height).Flag(f.crop_bottom > 0);
  if (f.crop_bottom > 0) bits.Ue(0).Ue(0).Ue(0).Ue(f.crop_bottom);
  bits.Ue(f.depth).Ue(f.depth).Ue(4);
  // The HEVC header is two bytes with the type in bits 1 to 6 of the first: 0x42 >> 1 is 33, a
  // sequence parameter set.
  return Nal({0x42, 0x01}, bits.Rbsp());
}

// A sequence header OBU with its size, after a temporal delimiter.
Bytes Av1Obus(uint32_t width, uint32_t height, bool timing) {
  BitWriter bits;
  bits.Bits(0, 3).Flag(false).Flag(false).Flag(timing);
  if (timing) {
    bits.Bits(1, 32).Bits(25, 32).Flag(true).Ue(0);                // uvlc(0) is ue(0)'s single 1
    // The 9 states the length, less one, of the delay fields, which is why the operating point
    // below writes its two delays with 10 bits each.
    bits.Flag(true).Bits(9, 5).Bits(1, 32).Bits(4, 5).Bits(4, 5);  // the decoder model
  }
  // The last flag, the tier, is present only because the level is above 7.
  bits.Flag(false).Bits(0, 5).Bits(0, 12).Bits(9, 5).Flag(false);  // one point of level 9
  if (timing) bits.Flag(true).Bits(5, 10).Bits(5, 10).Flag(false);
  // Each 15 says that a side takes 16 bits, and sides are stored less one. The fields stop before
  // the bit depth, yet the AV1 cases built from this header expect deep.
  bits.Bits(15, 4).Bits(15, 4).Bits(width - 1, 16).Bits(height - 1, 16).Bits(0, 8);
  const Bytes header = bits.Aligned();
  // 0x12 0x00 is the empty temporal delimiter and 0x0A a sequence header with a size field. One
  // size byte is enough below 128; the header is 10 bytes, or 27 with timing.
  Bytes obus = {0x12, 0x00, 0x0A, static_cast<uint8_t>(header.size())};
  obus.insert(obus.end(), header.begin(), header.end());
  return obus;
}

Bytes Vp9KeyFrame(int profile, uint32_t width, uint32_t height, bool key = true) {
  BitWriter bits;
  // The profile's low bit comes first: profile 2 is written as 0, then 1. Profile 3 has a reserved
  // zero after it.
  bits.Bits(2, 2).Bits(profile & 1, 1).Bits(profile >> 1, 1);
  if (profile == 3) bits.Flag(false);
  // The type bit is 0 for a key frame. With key false only this bit changes and the rest keeps the
  // key frame layout, so the type alone must make the parser refuse it.
  bits.Flag(false).Flag(!key).Flag(true).Flag(false).Bits(0x498342, 24);
  // Profiles 2 and 3 choose between 10 and 12 bits here, and both count as deep.
  if (profile >= 2) bits.Flag(true);
  bits.Bits(2, 3).Flag(false);
  // Profiles 1 and 3 state their chroma subsampling in two bits and a reserved one; the others
  // leave it out.
  if (profile == 1 || profile == 3) bits.Bits(0, 3);
  bits.Bits(width - 1, 16).Bits(height - 1, 16).Bits(0, 16);
  return bits.Aligned();
}

Bytes Cat(std::initializer_list<Bytes> parts) {
  Bytes all;
  for (const Bytes& part : parts) all.insert(all.end(), part.begin(), part.end());
  return all;
}

// The length is big-endian: a unit of 300 bytes is preceded by 1 and 44.
Bytes Sized16(const Bytes& unit) {
  return Cat({{static_cast<uint8_t>(unit.size() >> 8), static_cast<uint8_t>(unit.size())}, unit});
}

Bytes AvcC(std::initializer_list<Bytes> sps) {
  // The low five bits of the last byte count the sequence parameter sets, so two give 0xE2.
  Bytes record = {1, 100, 0, 40, 0xFF, static_cast<uint8_t>(0xE0 | sps.size())};
  for (const Bytes& unit : sps) record = Cat({record, Sized16(unit)});
  return Cat({record, {1}, Sized16({0x68, 0xEE, 0x3C, 0x80})});
}

Bytes HvcC(const Bytes& sps) {
  Bytes record(23, 0);
  record[0] = 1;
  record[22] = 2;  // a VPS array, then the SPS array
  // Each array is a type, a 16-bit count and its sized units. The VPS array comes first, so the
  // parser must step over it to find the SPS.
  return Cat({record, {0x20, 0, 1}, Sized16({0x40, 0x01, 0x0C, 0x01}), {0x21, 0, 1}, Sized16(sps)});
}

struct Expected {
  uint32_t width, height;
  bool deep;
};

TEST(CodecParametersTest, FrameFromEachCodecsParameters) {
  const Bytes hd = H264Sps({});
  // Six bytes hold the header, the profile, two zero bytes and 16 more bits. Those end four zeros
  // into the width's Golomb prefix, so neither side can be read.
  const Bytes truncated(hd.begin(), hd.begin() + 6);
  struct Case {
    const char* name;
    std::optional<VideoFrameSize> (*parse)(std::span<const uint8_t>);
    Bytes bytes;
    std::optional<Expected> expected;
  } cases[] = {
      {"h264 1080p, cropped", H264SpsFrame, H264Sps({.crop_bottom = 4}),
       Expected{1920, 1080, false}},
      {"h264 uncropped", H264SpsFrame, hd, Expected{1920, 1088, false}},
      {"h264 high 10, scaling list, order type 1", H264SpsFrame,
       H264Sps({.profile = 110,
                .width_mbs = 192,
                .height_units = 192,
                .luma_depth = 2,
                .scaling = true,
                .order_type = 1}),
       Expected{3072, 3072, true}},
      {"h264 interlaced", H264SpsFrame,
       H264Sps({.width_mbs = 45, .height_units = 18, .frames_only = false, .order_type = 2}),
       Expected{720, 576, false}},
      {"h264 cut short", H264SpsFrame, truncated, std::nullopt},
      {"h264 a picture parameter set", H264SpsFrame, Cat({{0x68}, Bytes(hd.begin() + 1, hd.end())}),
       std::nullopt},
      {"h264 a number of 40 bits", H264SpsFrame,
       Nal({0x67}, BitWriter().Bits(66, 8).Bits(0, 16).Bits(0, 40).Bits(1, 1).Rbsp()),
       std::nullopt},
      {"hevc 4K 10-bit", HevcSpsFrame, HevcSps({}), Expected{3840, 2160, true}},
      {"hevc sub-layers, cropped, 8-bit", HevcSpsFrame,
       HevcSps({.sub_layers = 2, .width = 1920, .height = 1088, .crop_bottom = 4, .depth = 0}),
       Expected{1920, 1080, false}},
      {"hevc past the largest side", HevcSpsFrame, HevcSps({.width = 70000}), std::nullopt},
      {"av1", Av1ObusFrame, Av1Obus(3072, 3072, false), Expected{3072, 3072, true}},
      {"av1 with timing and a decoder model", Av1ObusFrame, Av1Obus(1280, 720, true),
       Expected{1280, 720, true}},
      {"av1 a size past the data", Av1ObusFrame, {0x12, 0x00, 0x0A, 0x7F, 0x00}, std::nullopt},
      {"vp9 profile 0", Vp9Frame, Vp9KeyFrame(0, 3072, 3072), Expected{3072, 3072, false}},
      {"vp9 profile 1", Vp9Frame, Vp9KeyFrame(1, 640, 480), Expected{640, 480, false}},
      {"vp9 profile 2", Vp9Frame, Vp9KeyFrame(2, 1920, 1080), Expected{1920, 1080, true}},
      {"vp9 not a key frame", Vp9Frame, Vp9KeyFrame(0, 640, 480, false), std::nullopt},
      {"avcC, the larger of two", AvcConfigFrame,
       AvcC({H264Sps({.width_mbs = 20, .height_units = 15}), H264Sps({.crop_bottom = 4})}),
       Expected{1920, 1080, false}},
      {"avcC a length past its end",
       AvcConfigFrame,
       {1, 66, 0, 30, 0xFF, 0xE1, 0x01, 0x00, 0x67},
       std::nullopt},
      {"hvcC", HevcConfigFrame, HvcC(HevcSps({})), Expected{3840, 2160, true}},
      {"av1C", Av1ConfigFrame, Cat({{0x81, 0x08, 0x0C, 0x00}, Av1Obus(640, 360, false)}),
       Expected{640, 360, true}},
      {"annex b, behind other units", AnnexBFrame,
       Cat({{0, 0, 0, 1, 0x09, 0xF0},
            {0, 0, 0, 1},
            H264Sps({.crop_bottom = 4}),
            {0, 0, 1, 0x68, 0xCE}}),
       Expected{1920, 1080, false}},
      {"annex b hevc", AnnexBFrame, Cat({{0, 0, 0, 1, 0x40, 0x01, 0x0C}, {0, 0, 1}, HevcSps({})}),
       Expected{3840, 2160, true}},
      {"annex b without parameter sets",
       AnnexBFrame,
       {0, 0, 1, 0x65, 0x88, 0, 0, 1, 0x41},
       std::nullopt},
  };
  for (const Case& test : cases) {
    SCOPED_TRACE(test.name);
    const std::optional<VideoFrameSize> frame = test.parse(test.bytes);
    // ASSERT stops the whole test here, so that expected is not dereferenced below when only one
    // of the two holds a value.
    ASSERT_EQ(frame.has_value(), test.expected.has_value());
    if (!frame) continue;
    EXPECT_EQ(frame->width, test.expected->width);
    EXPECT_EQ(frame->height, test.expected->height);
    EXPECT_EQ(frame->deep, test.expected->deep);
    // Every cut of it parses without harm.
    for (size_t cut = 0; cut < test.bytes.size(); ++cut) {
      // The result is ignored, since a short cut may or may not still hold the size. Cuts run from
      // an empty span to one byte less than the whole.
      test.parse({test.bytes.data(), cut});
    }
  }
}

TEST(CodecParametersTest, ReaderStopsAtTheEndAndDropsEmulationPrevention) {
  // A 3 behind two zeros is dropped, even as the last byte. In 0 0 3 3 only the first goes,
  // because it ends the run of zeros, so 11 stored bytes become 8.
  const uint8_t stored[] = {0x00, 0x00, 0x03, 0x01, 0x00, 0x00, 0x03, 0x03, 0x00, 0x00, 0x03};
  uint8_t payload[16];
  const size_t length = RemoveEmulationPrevention(stored, payload);
  EXPECT_EQ(Bytes(payload, payload + length), (Bytes{0, 0, 1, 0, 0, 3, 0, 0}));
  // A buffer too small keeps what fits.
  EXPECT_EQ(RemoveEmulationPrevention(stored, {payload, 3}), 3u);
  const uint8_t bits[] = {0b10100000};
  BitReader reader(bits);
  EXPECT_EQ(reader.Golomb(), 0u);
  EXPECT_EQ(reader.Golomb(), 1u);  // 010
  EXPECT_TRUE(reader.ok());
  // The two numbers took 1 and 3 bits, so this read uses exactly the last 4. Reaching the end is
  // no error; only the next read, past it, clears ok().
  EXPECT_EQ(reader.Bits(4), 0u);
  EXPECT_TRUE(reader.ok());
  EXPECT_EQ(reader.Bits(1), 0u);
  EXPECT_FALSE(reader.ok());
  const uint8_t zeros[8] = {};
  BitReader endless(zeros);
  // No 1 ever ends the prefix. The 0 returned is also a valid number, as the first read above
  // shows, so callers must look at ok() to tell them apart.
  EXPECT_EQ(endless.Golomb(), 0u);
  EXPECT_FALSE(endless.ok());
}

// Real clips whose containers are edited, as a hostile file would be, to state 320x240 while
// the codec holds 1280x720.
Bytes ReadAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return Bytes((std::istreambuf_iterator<char>(in)), {});
}

void PutBig16(Bytes& bytes, size_t at, uint32_t value) {
  // Writes in place without changing the length, so both bytes must already exist: 320 becomes
  // 0x01 0x40.
  bytes[at] = static_cast<uint8_t>(value >> 8);
  bytes[at + 1] = static_cast<uint8_t>(value);
}

void PutLittle32(Bytes& bytes, size_t at, uint32_t value) {
  for (int i = 0; i < 4; ++i) bytes[at + i] = static_cast<uint8_t>(value >> (8 * i));
}

// Returns the offset of each match's first byte, overlapping ones included. The cast in the
// comparison matters for patterns such as 0xB0, which would be negative where char is signed.
std::vector<size_t> Find(const Bytes& bytes, std::string_view what) {
  std::vector<size_t> found;
  for (auto at = bytes.begin();
       (at = std::search(at, bytes.end(), what.begin(), what.end(),
                         [](uint8_t byte, char c) { return byte == static_cast<uint8_t>(c); })) !=
       bytes.end();
       ++at) {
    found.push_back(static_cast<size_t>(at - bytes.begin()));
  }
  return found;
}

// tkhd's presentation size and the sample entries' width and height.
void StateSmallMp4(Bytes& bytes) {
  for (size_t type : Find(bytes, "tkhd")) {
    // The width lies 76 bytes behind the type in version 0. Version 1 widens two times and the
    // duration from 4 to 8 bytes each, which adds 12 and gives 88.
    const size_t size = type + 4 + (bytes[type + 4] == 1 ? 88 : 76);
    if (bytes[size] == 0 && bytes[size + 1] == 0) continue;  // a track without a picture
    // The sides are 16.16 fixed point, so writing the upper two bytes sets the whole pixels. The
    // height follows 4 bytes later.
    PutBig16(bytes, size, 320);
    PutBig16(bytes, size + 4, 240);
  }
  for (std::string_view entry : {"avc1", "hev1", "hvc1", "av01", "vp09"}) {
    for (size_t type : Find(bytes, entry)) {
      // A video sample entry is at least 86 bytes long, and the byte before its type is the low
      // byte of that size. The same letters in a brand list after "iso2" follow a '2', which is
      // 50, and are skipped. The first test keeps the writes below inside the file.
      if (type + 4 + 8 + 20 > bytes.size() || bytes[type - 1] < 86) continue;  // not a box
      // Behind the type come 8 bytes shared by all sample entries, then 16 before the width.
      PutBig16(bytes, type + 4 + 8 + 16, 320);
      PutBig16(bytes, type + 4 + 8 + 18, 240);
    }
  }
}

void StateSmallMatroska(Bytes& bytes) {
  // 0xB0 is the pixel width's element ID, 0xBA the height's, and 0x82 a data size of two bytes.
  // 1280 and 720 both need two, so the smaller numbers fit without moving anything.
  for (size_t at : Find(bytes, "\xB0\x82")) PutBig16(bytes, at + 2, 320);
  for (size_t at : Find(bytes, "\xBA\x82")) PutBig16(bytes, at + 2, 240);
}

// The main header and the stream format's bitmap header.
void StateSmallAvi(Bytes& bytes) {
  // The main header's data starts at 32, after the RIFF header (12 bytes), the list header (12)
  // and the chunk's own name and size (8).
  PutLittle32(bytes, 32 + 32, 320);
  PutLittle32(bytes, 32 + 36, 240);
  for (size_t at : Find(bytes, "strf")) {
    // The 8 skips the chunk's name and size, and the 4 the bitmap header's own size field.
    PutLittle32(bytes, at + 8 + 4, 320);
    PutLittle32(bytes, at + 8 + 8, 240);
  }
}

// Its address also serves as a mark: the test compares edit with it to know that the bytes may
// stay as made.
void StateNothing(Bytes&) {}

TEST(CodecParametersTest, ContainersThatStateASmallerFrameCountWhatTheCodecHolds) {
  testsupport::TempDir dir("codec_parameters_test");
  const std::string source = "-f lavfi -i testsrc2=size=1280x720:rate=10:duration=0.3 ";
  const std::string small = "-f lavfi -i testsrc2=size=320x240:rate=10:duration=0.3 ";
  const std::string h264 = "-c:v libx264 -preset ultrafast -pix_fmt yuv420p ";
  struct Case {
    const char* name;
    std::string arguments;  // ffmpeg's, before the output
    void (*edit)(Bytes&);
    Expected expected;
  } cases[] = {
      {"h264.mp4", source + h264, StateSmallMp4, {1280, 720, false}},
      {"hevc.mp4",
       source + "-c:v libx265 -preset ultrafast -x265-params log-level=none ",
       StateSmallMp4,
       {1280, 720, false}},
      {"av1.mp4",
       source + "-c:v libsvtav1 -preset 12 -svtav1-params lp=2 ",
       StateSmallMp4,
       {1280, 720, true}},
      {"vp9.mp4",
       source + "-c:v libvpx-vp9 -deadline realtime -cpu-used 8 ",
       StateSmallMp4,
       {1280, 720, false}},
      {"h264.mkv", source + h264, StateSmallMatroska, {1280, 720, false}},
      {"hevc10.mkv",
       source + "-c:v libx265 -preset ultrafast -pix_fmt yuv420p10le -x265-params log-level=none ",
       StateSmallMatroska,
       {1280, 720, true}},
      {"vp9.webm",
       source + "-c:v libvpx-vp9 -deadline realtime -cpu-used 8 ",
       StateSmallMatroska,
       {1280, 720, false}},
      {"h264.avi", source + h264, StateSmallAvi, {1280, 720, false}},
      // A raw stream named as a container it is not.
      {"raw.mp4", source + h264 + "-f h264 ", StateNothing, {1280, 720, false}},
      // An honest file whose second video track is the larger: ffmpeg picks that one.
      {"two tracks.mp4",
       small + source + "-map 0 -map 1 " + h264,
       StateNothing,
       {1280, 720, false}},
      {"two tracks.mkv",
       small + source + "-map 0 -map 1 " + h264,
       StateNothing,
       {1280, 720, false}},
  };
  for (const Case& test : cases) {
    SCOPED_TRACE(test.name);
    const std::string path = dir / test.name;
    // The quotes around the path are needed because some clip names contain a space.
    const std::string command =
        "ffmpeg -nostdin -loglevel quiet -y " + test.arguments + "-an '" + path + "' 2>/dev/null";
    if (std::system(command.c_str()) != 0) {
      // A clip that ffmpeg cannot make fails the test but lets the remaining clips run.
      ADD_FAILURE() << "could not make the clip: " << command;
      continue;
    }
    Bytes bytes = ReadAll(path);
    const Bytes made = bytes;
    test.edit(bytes);
    if (test.edit != StateNothing) {
      // Without this check, an edit that matched nothing would leave the true size in the
      // container, and the probe could pass without reading the codec's parameters.
      EXPECT_NE(bytes, made) << "the edit found nothing to change";
    }
    // The probe gets only a descriptor of the edited bytes, so the clip's name cannot help it:
    // raw.mp4 has to be recognised by its content.
    thumbtest::MemFile file(bytes);
    const std::optional<VideoFrameSize> frame = ProbeVideoFrameSize(file.fd());
    ASSERT_TRUE(frame);
    EXPECT_EQ(frame->width, test.expected.width);
    EXPECT_EQ(frame->height, test.expected.height);
    EXPECT_EQ(frame->deep, test.expected.deep);
  }
}

}  // namespace
}  // namespace thumbnail
