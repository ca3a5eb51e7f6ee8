// SPDX-License-Identifier: GPL-3.0-or-later
// The content-type table: the lower-cased last extension decides; everything outside the table is
// an attachment named after the last path element.
#include "ostrel/mime.h"

#include <gtest/gtest.h>

#include <map>
#include <string>

namespace ostrel {
namespace {

class HeaderRecorder : public http::ResponseWriter {
 public:
  std::map<std::string, std::string> headers;
  void SetHeader(std::string_view name, std::string_view value) override {
    headers[std::string(name)] = value;
  }
  void WriteHeader(int) override { ADD_FAILURE() << "status written"; }
  bool Write(std::string_view) override { return false; }
  bool WriteFile(int, uint64_t) override { return false; }
};

TEST(MimeHeaders, FollowsTheLowerCasedLastExtension) {
  struct Case {
    std::string name;
    std::string type;
    std::string disposition;  // empty: not set
  };
  const Case cases[] = {
      {"/srv/pics/photo.jpg", "image/jpeg", ""},
      {"/srv/pics/photo.JPG", "image/jpeg", ""},
      {"/srv/pics/scan.Jpeg", "image/jpeg", ""},
      {"/srv/pics/a.png", "image/png", ""},
      {"/srv/pics/.png", "image/png", ""},
      {"app.css", "text/css", ""},
      {"file.png", "image/png", ""},
      {"/srv/archive.tar.gz", "application/octet-stream",
       "attachment; filename=\"archive.tar.gz\""},
      {"/srv/README", "application/octet-stream", "attachment; filename=\"README\""},
      {"/srv/animation.gif", "application/octet-stream", "attachment; filename=\"animation.gif\""},
      {"/srv/movie.mp4", "application/octet-stream", "attachment; filename=\"movie.mp4\""},
      {"/srv/page.html", "application/octet-stream", "attachment; filename=\"page.html\""},
      {"/srv/x.png.txt", "application/octet-stream", "attachment; filename=\"x.png.txt\""},
      // Only the last element counts, for the extension and for the name.
      {"/srv/d.png/notes", "application/octet-stream", "attachment; filename=\"notes\""},
      // Inserted without escaping; the server turns line breaks in values into spaces.
      {"/srv/two\nlines \"q\".bin", "application/octet-stream",
       "attachment; filename=\"two\nlines \"q\".bin\""},
  };
  for (const Case& c : cases) {
    HeaderRecorder response;
    MimeHeaders(response, c.name);
    EXPECT_EQ(response.headers["Content-Type"], c.type) << c.name;
    if (c.disposition.empty()) {
      EXPECT_EQ(response.headers.count("Content-Disposition"), 0u) << c.name;
      EXPECT_EQ(response.headers.size(), 1u) << c.name;
    } else {
      EXPECT_EQ(response.headers["Content-Disposition"], c.disposition) << c.name;
    }
  }
}

}  // namespace
}  // namespace ostrel
