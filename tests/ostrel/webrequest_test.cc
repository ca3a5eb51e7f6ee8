// SPDX-License-Identifier: GPL-3.0-or-later
// Routing and the listing page as the handler writes them: headers before the status, and the
// page in separate pieces (head, [UP] tile, one write per tile, tail), never as one whole.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <utility>
#include <vector>

#include "base/base64.h"
#include "ostrel/OstrelApp.h"
#include "tests/support/tempdir.h"

namespace ostrel {
namespace {

// Runs OstrelApp's WebRequest directly on a temporary folder and checks what it writes.
// RecordingWriter takes the place of the connection: it keeps the headers, the first status and
// each write as an entry of its own, and fails the test when a header follows the status or a body
// precedes it. WebRequestTest fills the folder, sets the app's options and sends requests through
// Get, which returns the finished record.
class RecordingWriter : public http::ResponseWriter {
 public:
  void SetHeader(std::string_view name, std::string_view value) override {
    EXPECT_EQ(status, 0) << "header " << name << " after the status";
    headers.emplace_back(name, value);
  }
  void WriteHeader(int code) override {
    // 0 means that no status was written yet, which the order checks in SetHeader and Write rely
    // on. A second call leaves the first status in place.
    if (status == 0) status = code;
  }
  bool Write(std::string_view bytes) override {
    EXPECT_NE(status, 0) << "body before the status";
    // Copies the bytes, since the view need not outlive the call, and keeps calls apart so that
    // the tests can count the pieces.
    writes.emplace_back(bytes);
    return true;
  }
  bool WriteFile(int, uint64_t) override {
    ADD_FAILURE() << "no file is sent here";
    return false;
  }

  int status = 0;
  std::vector<std::pair<std::string, std::string>> headers;
  std::vector<std::string> writes;
};

class WebRequestTest : public testing::Test {
 protected:
  void SetUp() override {
    std::filesystem::create_directories(base_ + "/a/b");
    for (const char* name : {"/a/x.JPG", "/a/Thumbs.db", "/a/.hidden"}) {
      std::ofstream(base_ + name) << "x";
    }
    app_.Basedir = base_;
    // The entries are in lower case while the file on disk is Thumbs.db. The listing test expects
    // no tile for it, so the match has to ignore case.
    app_.ExcludeComponents = {"thumbs.db", "desktop.ini"};
  }

  RecordingWriter Get(std::string path) {
    RecordingWriter writer;
    http::Request request;
    request.method = "GET";
    request.path = std::move(path);
    // Copied from request.path because the parameter has already been moved from.
    request.target = request.path;
    app_.WebRequest(writer, request);
    return writer;
  }

  testsupport::TempDir dir_{"ostrel-webrequest"};
  // Members are built in the order they are declared, so dir_ has to stand before base_, which
  // takes its path from it.
  const std::string base_ = dir_.path();
  OstrelApp app_;
};

TEST_F(WebRequestTest, RootRedirectsWithoutBody) {
  RecordingWriter writer = Get("/");
  EXPECT_EQ(writer.status, 301);
  ASSERT_EQ(writer.headers.size(), 1u);
  EXPECT_EQ(writer.headers[0], (std::pair<std::string, std::string>("Location", "/path/")));
  EXPECT_TRUE(writer.writes.empty());
}

TEST_F(WebRequestTest, ErrorResponsesAreOneFixedWriteWithoutContentType) {
  struct Case {
    std::string path;
    int status;
    std::string body;
  };
  // The first three paths match no route: an unknown one, one without its final slash and one in
  // the wrong case. "YWI" is "ab" in base64 without the "=" padding and is refused. "../x" and the
  // NUL byte decode well but are not valid paths below the base. A missing folder gives 404, while
  // a/x.JPG exists and gives 400, since /path/ lists folders only.
  for (const Case& c : std::vector<Case>{
           {"/static/", 404, "404 NOT FOUND"},
           {"/path", 404, "404 NOT FOUND"},
           {"/Get/", 404, "404 NOT FOUND"},
           {"/path/YWI", 400, "400 INVALID REQUEST"},
           {"/thumb/!", 400, "400 INVALID REQUEST"},
           {"/get/" + base::Base64Encode("../x"), 400, "400 INVALID REQUEST"},
           {"/path/" + base::Base64Encode(std::string("a\0b", 3)), 400, "400 INVALID REQUEST"},
           {"/path/" + base::Base64Encode("missing"), 404, "404 NOT FOUND"},
           {"/path/" + base::Base64Encode("a/x.JPG"), 400, "400 INVALID REQUEST"},
       }) {
    RecordingWriter writer = Get(c.path);
    EXPECT_EQ(writer.status, c.status) << c.path;
    EXPECT_TRUE(writer.headers.empty()) << c.path;
    EXPECT_EQ(writer.writes, std::vector<std::string>{c.body}) << c.path;
  }
}

TEST_F(WebRequestTest, ListingIsStreamedPieceByPiece) {
  RecordingWriter writer = Get("/path/" + base::Base64Encode("a"));
  EXPECT_EQ(writer.status, 200);
  EXPECT_EQ(writer.headers,
            (std::vector<std::pair<std::string, std::string>>{{"Content-Type", "text/html"}}));
  // Head, [UP], three tiles and tail. The tiles come in name order, with folder b between the two
  // files and not ahead of them.
  ASSERT_EQ(writer.writes.size(), 6u);
  EXPECT_TRUE(writer.writes[0].starts_with("<!DOCTYPE html>\n<html>\n\t<head>\n\t\t<title>a<"));
  EXPECT_TRUE(writer.writes[0].ends_with("<div class=\"item-list\">\n\t"));
  // The parent of a is the base itself, whose relative path is empty, so nothing follows /path/.
  EXPECT_EQ(writer.writes[1],
            "<a class=\"item\" href=\"/path/\"><div class=\"thumb folder\"></div>"
            "<span class=\"caption\">[UP]</span></a>");
  const std::string hidden = base::Base64Encode("a/.hidden");
  EXPECT_EQ(writer.writes[2], "<a class=\"item\" href=\"/get/" + hidden +
                                  "\" title=\".hidden\"><div class=\"thumb hidden file\"></div>"
                                  "<span class=\"caption\">.hidden</span></a>");
  const std::string b = base::Base64Encode("a/b");
  EXPECT_EQ(writer.writes[3], "<a class=\"item\" href=\"/path/" + b +
                                  "\" title=\"b\"><div class=\"thumb folder\"></div>"
                                  "<span class=\"caption\">b</span></a>");
  const std::string x = base::Base64Encode("a/x.JPG");
  // The same encoded path serves twice, under /get/ for the link and under /thumb/ for the
  // background. The upper-case extension still counts as a picture.
  EXPECT_EQ(writer.writes[4], "<a class=\"item\" href=\"/get/" + x +
                                  "\" title=\"x.JPG\"><div class=\"thumb\" "
                                  "style=\"background:url('/thumb/" +
                                  x + "');\"></div><span class=\"caption\">x.JPG</span></a>");
  EXPECT_EQ(writer.writes[5], "\n\t\t</div>\n\t</body>\n</html>\n\t");
}

TEST_F(WebRequestTest, BaseWithTrailingSlashConfinesAndListsLikeItsCleanForm) {
  app_.Basedir = base_ + "/";
  RecordingWriter top = Get("/path/");
  EXPECT_EQ(top.status, 200);
  EXPECT_EQ(top.writes.size(), 3u);  // head, the tile of a, tail: no [UP] at the base
  // Dropping five characters removes "/tmp/". For a base /tmp/abc the request is "../abcx", a
  // sibling whose path begins with the text of the base. The 400 shows that it was refused as
  // outside, since a path merely missing gives 404.
  RecordingWriter outside = Get("/path/" + base::Base64Encode("../" + base_.substr(5) + "x"));
  EXPECT_EQ(outside.status, 400);
}

}  // namespace
}  // namespace ostrel
