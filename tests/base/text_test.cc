// SPDX-License-Identifier: GPL-3.0-or-later
// Text helpers: HTML escaping, Unicode lower-casing, quoting with escapes and control escapes.
#include <gtest/gtest.h>

#include <string>

#include "base/controls.h"
#include "base/html.h"
#include "base/lower.h"
#include "base/quote.h"

namespace base {
namespace {

TEST(HtmlTest, EscapesExactlyFiveCharacters) {
  EXPECT_EQ(EscapeHtml(""), "");
  EXPECT_EQ(EscapeHtml("plain name.jpg"), "plain name.jpg");
  EXPECT_EQ(EscapeHtml("a&b<c>d\"e'f"), "a&amp;b&lt;c&gt;d&#34;e&#39;f");
  EXPECT_EQ(EscapeHtml("&&"), "&amp;&amp;");
  // Everything else passes byte for byte, invalid UTF-8 and control bytes included.
  const std::string odd("\xff\xfe\t\n/=;#\0x", 10);
  EXPECT_EQ(EscapeHtml(odd), odd);
  std::string out = "<p>";
  AppendEscapedHtml(out, "<b>");
  EXPECT_EQ(out, "<p>&lt;b&gt;");
}

TEST(EscapeControlsTest, EscapesC0DelAndUtf8C1Only) {
  const std::pair<std::string, std::string> cases[] = {
      {"", ""},
      {"/srv/pics/a b.jpg", "/srv/pics/a b.jpg"},
      // C0 and DEL, a log line's breaks and a terminal's escape among them.
      {std::string("\0\t\n\r\x1b[2J\x1f\x7f", 10), "\\x00\\x09\\x0a\\x0d\\x1b[2J\\x1f\\x7f"},
      {"x\n2026/12/22 10:00:00 Serving '/' on ':80'...",
       "x\\x0a2026/12/22 10:00:00 Serving '/' on ':80'..."},
      // C1 in UTF-8: both bytes, so that the text reads back byte for byte.
      {"a\u0080b\u0085c\u009b\u009f", "a\\xc2\\x80b\\xc2\\x85c\\xc2\\x9b\\xc2\\x9f"},
      // Invalid UTF-8 stays: lone continuation bytes, a truncated C2, C2 before a non-C1 byte.
      {"\x85\x9b\xff\xfe", "\x85\x9b\xff\xfe"},
      {"a\xc2", "a\xc2"},
      {"\xc2"
       "A\xc2\xc2\x85",
       "\xc2"
       "A\xc2\\xc2\\x85"},
      // Printable UTF-8 just past C1, other scripts, and the backslash are untouched.
      {"\u00a0\u00e9 日本 😀 \\x0a", "\u00a0\u00e9 日本 😀 \\x0a"}};
  for (const auto& [in, out] : cases) EXPECT_EQ(EscapeControls(in), out) << in;
}

TEST(LowerTest, MapsCodePointsAndKeepsInvalidBytes) {
  const std::pair<std::string, std::string> cases[] = {
      {"", ""},
      {"Thumbs.DB", "thumbs.db"},
      {"photo.JPG", "photo.jpg"},
      {"ÄÖÜ", "äöü"},
      {"ΣΑΒ", "σαβ"},
      {"İ", "i"},  // the simple mapping: one code point for one
      {"A\xff"
       "B\xc3",
       "a\xff"
       "b\xc3"},
      {"\xed\xa0\x80X", "\xed\xa0\x80x"},  // an encoded surrogate is not valid UTF-8
      {"ÉCOLE.Png", "école.png"},
      // ASCII runs around code points that lower-case into ASCII.
      {"Desktop.\u0130NI", "desktop.ini"},
      {"X\u212AY.JPG", "xky.jpg"}};
  for (const auto& [in, out] : cases) {
    EXPECT_EQ(ToLower(in), out) << in;
    std::string appended = "Kept ";
    AppendLower(appended, in);
    EXPECT_EQ(appended, "Kept " + out) << in;
  }
}

TEST(QuoteTest, EscapesLikeTheSystemMessages) {
  const std::pair<std::string, std::string> cases[] = {
      {"", "\"\""},
      {"127.0.0.1:8090", "\"127.0.0.1:8090\""},
      {"a\"b\\c", "\"a\\\"b\\\\c\""},
      {"\a\b\f\n\r\t\v", "\"\\a\\b\\f\\n\\r\\t\\v\""},
      {std::string("\0\x1f\x7f", 3), "\"\\x00\\x1f\\x7f\""},
      {"\xff"
       "a\xc3",
       "\"\\xffa\\xc3\""},
      {"\xed\xa0\x80", "\"\\xed\\xa0\\x80\""},
      {"\xc0\xaf", "\"\\xc0\\xaf\""},  // overlong
      {"ÄÖÜ 日本 😀", "\"ÄÖÜ 日本 😀\""},
      {"\u00a0\u2028\u200b\u00ad", "\"\\u00a0\\u2028\\u200b\\u00ad\""},
      {"\U000e0001\U0010ffff", "\"\\U000e0001\\U0010ffff\""},
      {"'", "\"'\""}};
  for (const auto& [in, out] : cases) EXPECT_EQ(Quote(in), out) << in;
}

}  // namespace
}  // namespace base
