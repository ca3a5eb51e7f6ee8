// SPDX-License-Identifier: GPL-3.0-or-later
// Confinement of decoded relative paths to the base directory, and the settling of the Basedir
// option that the confinement relies on.
#include <gtest/gtest.h>
#include <unistd.h>

#include <string>

#include "ostrel/OstrelApp.h"
#include "tests/support/paramname.h"

namespace ostrel {
namespace {

// Feeds tables of paths to GetAbsPathFromRel and SettleBasedir and compares the results. A
// ConfineCase gives the base, the relative path and the path it must resolve to; its inside flag
// decides whether that path is expected as the value or within the error text. A SettleCase pairs
// an option with its settled form. The last test joins the two by confining paths below a base
// that SettleBasedir produced.
struct ConfineCase {
  std::string basedir;
  std::string relative;
  std::string resolved;  // the path returned, or the one named by the error
  bool inside;
};

// Builds the table's very long inputs: "a/" repeated 20000 times is a path of 40000 bytes.
std::string Repeat(std::string_view piece, int times) {
  std::string out;
  for (int i = 0; i < times; i++) out += piece;
  return out;
}

class ConfineTest : public testing::TestWithParam<ConfineCase> {};

TEST_P(ConfineTest, ResolvesLexicallyBelowTheBase) {
  const ConfineCase& c = GetParam();
  OstrelApp app;
  app.Basedir = c.basedir;
  base::Result<std::string> got = app.GetAbsPathFromRel(c.relative);
  if (c.inside) {
    ASSERT_TRUE(got.has_value()) << got.error().message();
    EXPECT_EQ(*got, c.resolved);
  } else {
    ASSERT_FALSE(got.has_value()) << *got;
    // The error names the resolved path and not the input: "a/../../x" is reported as /srv/x.
    EXPECT_EQ(got.error().message(), "Out of base read for '" + c.resolved + "'\n");
  }
}

// The verdict depends on where the path ends, not on its steps: "../files/a" leaves the base and
// returns, so it is inside. /srv/files2/a is outside although it begins with the text /srv/files,
// which a bare prefix comparison would accept. A leading slash does not restart at the root, and
// backslashes are ordinary bytes. Going 20000 levels down and 20001 up ends in /srv, one above the
// base. With "/" as the base nothing is outside, since ".." at the root stays there.
INSTANTIATE_TEST_SUITE_P(
    Table, ConfineTest,
    testing::Values(
        ConfineCase{"/srv/files", "", "/srv/files", true},
        ConfineCase{"/srv/files", ".", "/srv/files", true},
        ConfineCase{"/srv/files", "a/..", "/srv/files", true},
        ConfineCase{"/srv/files", "a/../b", "/srv/files/b", true},
        ConfineCase{"/srv/files", "a//b/./c/", "/srv/files/a/b/c", true},
        ConfineCase{"/srv/files", "/etc/passwd", "/srv/files/etc/passwd", true},
        ConfineCase{"/srv/files", "//etc/passwd", "/srv/files/etc/passwd", true},
        ConfineCase{"/srv/files", "..", "/srv", false},
        ConfineCase{"/srv/files", "../x", "/srv/x", false},
        ConfineCase{"/srv/files", "a/../../x", "/srv/x", false},
        ConfineCase{"/srv/files", "/../x", "/srv/x", false},
        ConfineCase{"/srv/files", "../files2/a", "/srv/files2/a", false},
        ConfineCase{"/srv/files", "../files", "/srv/files", true},
        ConfineCase{"/srv/files", "../files/a", "/srv/files/a", true},
        ConfineCase{"/srv/files", Repeat("../", 1000) + "etc/passwd", "/etc/passwd", false},
        ConfineCase{"/srv/files", "\xff\xfe/\xc3(", "/srv/files/\xff\xfe/\xc3(", true},
        ConfineCase{"/srv/files", "a\\..\\..\\x", "/srv/files/a\\..\\..\\x", true},
        ConfineCase{"/srv/files", Repeat("a/", 20000), "/srv/files" + Repeat("/a", 20000), true},
        ConfineCase{"/srv/files", Repeat("a/", 20000) + Repeat("../", 20001) + "x", "/srv/x",
                    false},
        ConfineCase{"/", "", "/", true}, ConfineCase{"/", "..", "/", true},
        ConfineCase{"/", "../../etc/passwd", "/etc/passwd", true},
        ConfineCase{"/", "x/../../y", "/y", true}),
    testsupport::NameBy<&ConfineCase::relative>());

TEST(ConfineNul, PathsHoldingNulBytesAreRefused) {
  OstrelApp app;
  app.Basedir = "/srv/files";
  // The lengths are given because a string built from the bare literal would stop at the first NUL
  // byte. In "a\0/.." the element with the NUL would be cancelled by "..", and "../x\0" also
  // leaves the base; both must still be refused for the NUL.
  for (std::string relative :
       {std::string("a\0b", 3), std::string("a.jpg\0.txt", 10), std::string("\0", 1),
        std::string("a\0/..", 5), std::string("../x\0", 5)}) {
    base::Result<std::string> got = app.GetAbsPathFromRel(relative);
    ASSERT_FALSE(got.has_value()) << *got;
    EXPECT_TRUE(got.error().message().starts_with("Invalid path for '/")) << got.error().message();
    EXPECT_TRUE(got.error().message().ends_with("'\n"));
    // No raw NUL may reach the message; the check after the loop shows it written as the four
    // characters \x00.
    EXPECT_EQ(got.error().message().find('\0'), std::string::npos);
  }
  EXPECT_EQ(app.GetAbsPathFromRel(std::string("a\0b", 3)).error().message(),
            "Invalid path for '/srv/files/a\\x00b'\n");
}

struct SettleCase {
  std::string option;
  std::string basedir;
};

class SettleTest : public testing::TestWithParam<SettleCase> {};

TEST_P(SettleTest, AbsoluteCleanWithoutTrailingBackslashes) {
  base::Result<std::string> got = SettleBasedir(GetParam().option);
  ASSERT_TRUE(got.has_value()) << got.error().message();
  EXPECT_EQ(*got, GetParam().basedir);
}

// Stripping and cleaning have to work together: "/srv/pics\/\" loses the backslash before the
// slash too, and "/srv/pics/..\" becomes /srv, so the ".." takes effect once its backslash is
// gone. A backslash within a name stays, and the root remains "/" however many backslashes follow
// it.
INSTANTIATE_TEST_SUITE_P(Table, SettleTest,
                         testing::Values(SettleCase{"/srv/pics", "/srv/pics"},
                                         SettleCase{"/srv/./pics/", "/srv/pics"},
                                         SettleCase{"/srv/pics\\\\", "/srv/pics"},
                                         SettleCase{"/srv/pi\\cs\\", "/srv/pi\\cs"},
                                         SettleCase{"/srv/pics/\\", "/srv/pics"},
                                         SettleCase{"/srv/pics\\/\\", "/srv/pics"},
                                         SettleCase{"/srv/pics/..\\", "/srv"}, SettleCase{"/", "/"},
                                         SettleCase{"/\\", "/"}, SettleCase{"//\\\\\\", "/"}),
                         testsupport::NameBy<&SettleCase::option>());

TEST(Settle, EmptyAndRelativeAreTakenFromTheWorkingDirectory) {
  char buffer[4096];
  ASSERT_NE(getcwd(buffer, sizeof buffer), nullptr);
  std::string cwd = buffer;
  // At the root the working directory already ends in a slash, and appending would give
  // "//photos".
  std::string below = cwd == "/" ? "/photos" : cwd + "/photos";
  EXPECT_EQ(SettleBasedir(""), cwd);
  EXPECT_EQ(SettleBasedir("."), cwd);
  EXPECT_EQ(SettleBasedir("./photos/"), below);
  EXPECT_EQ(SettleBasedir("photos\\\\"), below);
  EXPECT_EQ(SettleBasedir("\\\\"), cwd);  // only backslashes: the working directory itself
}

TEST(Settle, SettledBaseConfinesLikeItsCleanForm) {
  OstrelApp app;
  // The option ends in a slash and two backslashes, none of which may show in the resolved paths
  // below.
  app.Basedir = *SettleBasedir("/srv/files/\\\\");
  EXPECT_EQ(app.GetAbsPathFromRel("").value(), "/srv/files");
  EXPECT_EQ(app.GetAbsPathFromRel("a").value(), "/srv/files/a");
  // /srv/files2 starts with the text of the base but is its sibling, so it must be refused.
  EXPECT_FALSE(app.GetAbsPathFromRel("../files2").has_value());
}

}  // namespace
}  // namespace ostrel
