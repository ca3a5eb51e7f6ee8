// Text helpers: HTML escaping, Unicode lower-casing and quoting with escapes.
#include <gtest/gtest.h>

#include <string>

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
      {"ÉCOLE.Png", "école.png"}};
  for (const auto& [in, out] : cases) EXPECT_EQ(ToLower(in), out) << in;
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
