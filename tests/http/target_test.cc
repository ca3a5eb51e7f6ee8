// SPDX-License-Identifier: GPL-3.0-or-later
// Taking request targets apart: the decoded path, the raw query, and the forms that are refused.
#include "http/target.h"

#include <gtest/gtest.h>

#include <string>

namespace http {
namespace {

TEST(ParseTarget, SplitsAndDecodes) {
  struct Case {
    std::string method;
    std::string target;
    std::string path;
    std::string query;
  };
  const Case cases[] = {
      {"GET", "/", "/", ""},
      {"GET", "/path/YQ==", "/path/YQ==", ""},
      {"GET", "/path/YQ%3D%3D", "/path/YQ==", ""},
      {"GET", "/a%20b", "/a b", ""},
      {"GET", "/%2F", "//", ""},  // an escaped "/" is a "/": the router then cleans it away
      {"GET", "/a+b", "/a+b", ""},
      {"GET", "/%e2%82%AC", "/\xe2\x82\xac", ""},
      {"GET", "/%00x", std::string("/\0x", 3), ""},
      {"GET", "/p?x=1&y=%20+", "/p", "x=1&y=%20+"},
      {"GET", "/p?", "/p", ""},
      {"GET", "/p?a?b", "/p", "a?b"},
      {"GET", "//host/p", "//host/p", ""},  // origin form: no authority in a request path
      {"GET", "http://example.com/p%20q?x", "/p q", "x"},
      {"GET", "https://example.com:8443/", "/", ""},
      {"GET", "http://example.com", "", ""},
      {"GET", "http://example.com?x", "", "x"},
      {"CONNECT", "example.com:443", "", ""},
      {"CONNECT", "/a//b", "/a//b", ""},
      {"OPTIONS", "*", "*", ""},
  };
  for (const Case& c : cases) {
    std::string path = "stale";
    std::string query = "stale";
    EXPECT_TRUE(ParseTarget(c.method, c.target, path, query)) << c.target;
    EXPECT_EQ(path, c.path) << c.target;
    EXPECT_EQ(query, c.query) << c.target;
  }
}

TEST(ParseTarget, RefusesMalformedTargets) {
  const std::string targets[] = {"/%",     "/%4",      "/%zz", "/a%2",   "/%%41",
                                 "/%4g?x", "relative", "a:b",  "host:80"};
  for (const std::string& target : targets) {
    std::string path;
    std::string query;
    EXPECT_FALSE(ParseTarget("GET", target, path, query)) << target;
  }
}

}  // namespace
}  // namespace http
