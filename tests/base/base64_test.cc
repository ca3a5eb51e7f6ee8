// SPDX-License-Identifier: GPL-3.0-or-later
// Base64 of path tokens: encoding with fill, and the strict decoder with its error offsets.
#include "base/base64.h"

#include <gtest/gtest.h>

#include <string>

#include "tests/support/paramname.h"

namespace base {
namespace {

// One input and its outcome: when error_at is zero or more, bytes is not compared.
struct DecodeCase {
  std::string text;
  std::string bytes;  // when the text decodes
  int error_at = -1;  // the offset named by the error, or -1
};

class Base64DecodeTest : public testing::TestWithParam<DecodeCase> {};

TEST_P(Base64DecodeTest, DecodesOrNamesTheOffendingByte) {
  const DecodeCase& c = GetParam();
  Result<std::string> got = Base64Decode(c.text);
  // Zero is a real offset, so only a negative value can mean success: "YQ" must fail at 0, where
  // its unfinished group starts.
  if (c.error_at < 0) {
    ASSERT_TRUE(got) << got.error().message();
    EXPECT_EQ(*got, c.bytes);
  } else {
    ASSERT_FALSE(got) << *got;
    EXPECT_EQ(got.error().message(),
              "illegal base64 data at input byte " + std::to_string(c.error_at));
  }
}

// Line breaks are skipped but still count in offsets: "YQ=" fails at 3, "YQ=\n" at 4. Leftover
// bits are ignored, so "YR==" gives "a" just as "YQ==" does. After complete fill only line breaks
// may follow, hence "YQ==YQ==" fails at 4.
INSTANTIATE_TEST_SUITE_P(
    Cases, Base64DecodeTest,
    testing::Values(
        DecodeCase{"", ""}, DecodeCase{"YQ==", "a"}, DecodeCase{"YWI=", "ab"},
        DecodeCase{"YWJj", "abc"}, DecodeCase{"YWJjZA==", "abcd"}, DecodeCase{"YW\r\nI=", "ab"},
        DecodeCase{"YR==", "a"}, DecodeCase{"YQ==\n", "a"}, DecodeCase{"\r\n", ""},
        DecodeCase{"Y\nQ\r=\n=\r\n", "a"}, DecodeCase{"Lz8+", "/?>"}, DecodeCase{"YQ", "", 0},
        DecodeCase{"Y", "", 0}, DecodeCase{"YWJjZA", "", 4}, DecodeCase{"YWJjZ", "", 4},
        DecodeCase{"YQ=", "", 3}, DecodeCase{"YQ=\n", "", 4}, DecodeCase{"Y===", "", 1},
        DecodeCase{"====", "", 0}, DecodeCase{"YQ==YQ==", "", 4}, DecodeCase{"YWI=x", "", 4},
        DecodeCase{"YQ=x", "", 2}, DecodeCase{"ab!c", "", 2}, DecodeCase{"YW I=", "", 2},
        DecodeCase{"YWJj-_==", "", 4}, DecodeCase{"YQ%3D%3D", "", 2},
        DecodeCase{"YWJj\xff", "", 4}),
    testsupport::NameBy<&DecodeCase::text>());

TEST(Base64Test, EncodesWithFill) {
  EXPECT_EQ(Base64Encode(""), "");
  EXPECT_EQ(Base64Encode("a"), "YQ==");
  EXPECT_EQ(Base64Encode("ab"), "YWI=");
  EXPECT_EQ(Base64Encode("abc"), "YWJj");
  EXPECT_EQ(Base64Encode("/?>"), "Lz8+");
  // The bits 111110 111111 1111(00) give 62, 63 and 60, which reaches both symbols of the standard
  // alphabet.
  EXPECT_EQ(Base64Encode("\xfb\xff"), "+/8=");
  // Appending leaves the earlier text and its fill alone, so pieces join into one valid encoding
  // only when split at multiples of three bytes.
  std::string out = "YQ==";
  AppendBase64(out, "ab");
  EXPECT_EQ(out, "YQ==YWI=");
}

TEST(Base64Test, RoundTripsEveryByteAndLength) {
  std::string bytes;
  for (int i = 0; i < 300; i++) {
    Result<std::string> back = Base64Decode(Base64Encode(bytes));
    ASSERT_TRUE(back) << i;
    ASSERT_EQ(*back, bytes) << i;
    // Added after the check, so lengths 0 to 299 are tried; 7 is odd, so the first 256 steps give
    // each byte value once.
    bytes += static_cast<char>(i * 7 + 3);
  }
}

}  // namespace
}  // namespace base
