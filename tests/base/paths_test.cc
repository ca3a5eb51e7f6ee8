// SPDX-License-Identifier: GPL-3.0-or-later
// Lexical path operations: cleaning, joining, making absolute, extension and last element.
#include "base/paths.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <climits>
#include <string>

#include "tests/support/paramname.h"

namespace base {
namespace {

// Compares the strings the path functions return with expected ones. Clean and Join are run from
// parameter tables, one test per row, with one field of the row handed to NameBy for the test's
// name; the other functions loop over local arrays. Clean also supplies the expected values for
// Abs, and Join those for JoinPrefix, so a change to either shows up in those tests as well.
struct PathCase {
  std::string in;
  std::string out;
};

class CleanTest : public testing::TestWithParam<PathCase> {};

TEST_P(CleanTest, GivesTheShortestEquivalent) {
  EXPECT_EQ(Clean(GetParam().in), GetParam().out);
  // A clean path stays as it is.
  EXPECT_EQ(Clean(GetParam().out), GetParam().out);
}

// A ".." removes the element before it. With none left to remove, it stays in a relative path and
// vanishes at the root: "a/../.." gives "..", while "/a/b/../../.." gives "/". A path that cancels
// out entirely becomes ".", and names such as "..." or "..b" are ordinary elements.
INSTANTIATE_TEST_SUITE_P(
    Cases, CleanTest,
    testing::Values(
        PathCase{"", "."}, PathCase{".", "."}, PathCase{"/", "/"}, PathCase{"//", "/"},
        PathCase{"abc", "abc"}, PathCase{"a//b/./c/..", "a/b"}, PathCase{"abc/", "abc"},
        PathCase{"/abc/", "/abc"}, PathCase{"./a", "a"}, PathCase{"a/.", "a"}, PathCase{"/..", "/"},
        PathCase{"/../a", "/a"}, PathCase{"../a", "../a"}, PathCase{"../../a/..", "../.."},
        PathCase{"a/../..", ".."}, PathCase{"a/..", "."}, PathCase{"a/b/../../c", "c"},
        PathCase{"/a/b/../../..", "/"}, PathCase{"..", ".."}, PathCase{"../a/../..", "../.."},
        PathCase{"a/.../b", "a/.../b"}, PathCase{"a/..b/.c", "a/..b/.c"},
        PathCase{"/srv/files/../files2/a", "/srv/files2/a"}, PathCase{"abc/def/../ghi/..", "abc"}),
    testsupport::NameBy<&PathCase::in>());

struct JoinCase {
  std::string a;
  std::string b;
  std::string out;
};

class JoinTest : public testing::TestWithParam<JoinCase> {};

TEST_P(JoinTest, JoinsAndCleans) { EXPECT_EQ(Join(GetParam().a, GetParam().b), GetParam().out); }

// An empty side adds no slash, so "" with "./b/" gives "b" and not "/b". An absolute second path
// is placed below the first, yet ".." in it can still climb out: "/srv" with "../x" gives "/x".
// Two empty sides stay empty, where Clean alone would give ".".
INSTANTIATE_TEST_SUITE_P(Cases, JoinTest,
                         testing::Values(JoinCase{"", "", ""}, JoinCase{"a", "", "a"},
                                         JoinCase{"", "b", "b"}, JoinCase{"", "./b/", "b"},
                                         JoinCase{"a/", "", "a"}, JoinCase{"a", "b", "a/b"},
                                         JoinCase{"/srv", "/etc/passwd", "/srv/etc/passwd"},
                                         JoinCase{"/srv", "../x", "/x"}, JoinCase{"/", "..", "/"},
                                         JoinCase{"a", "../..", ".."},
                                         JoinCase{"/srv/", "a/../b", "/srv/b"}),
                         testsupport::NameBy<&JoinCase::b>());

// The name is appended to the prefix as it is, so the prefix must already be clean and carry its
// own separator: "a//b" has to become "a/b/", and "" has to stay empty.
TEST(JoinPrefixTest, PrefixAndNameJoinAsJoinDoes) {
  const char* directories[] = {"",    ".",        "./",     "/",          "//",        "a",
                               "a/",  "a//b",     "a/./b/", "a/..",       "..",        "../a",
                               "/..", "/a/../..", "a/b/..", "a&<>/..//a", "x/../../y", ".a/.b"};
  // No name here holds a slash or is "." or "..", since Join would clean those away and plain
  // appending would not.
  const char* names[] = {"b", ".hidden", "..x", "x..", "a b.JPG"};
  for (const char* directory : directories) {
    for (const char* name : names) {
      EXPECT_EQ(JoinPrefix(directory) + name, Join(directory, name)) << directory << " " << name;
    }
  }
}

TEST(AbsTest, CleansAbsolutePathsAndJoinsRelativeOnesToTheWorkingDirectory) {
  char cwd[PATH_MAX];
  ASSERT_NE(getcwd(cwd, sizeof cwd), nullptr);
  EXPECT_EQ(Abs("/a/./b/../c/"), "/a/c");
  // Clean wraps the expected value because a working directory of "/" would otherwise give "//x".
  EXPECT_EQ(Abs("x/y/.."), Clean(std::string(cwd) + "/x"));
  EXPECT_EQ(Abs(""), Clean(cwd));
  EXPECT_EQ(Abs("."), Clean(cwd));
}

// The child's exit status tells the outcomes apart: 3 for a failed setup, 1 if Abs succeeded, 0 if
// it failed as expected. The text goes to stderr because that is what EXPECT_EXIT matches against
// the pattern.
TEST(AbsTest, FailsWhenTheWorkingDirectoryIsGone) {
  // In a child process, so the test's own working directory is left alone.
  EXPECT_EXIT(
      {
        char dir[] = "/tmp/ostrel-abs-XXXXXX";
        if (mkdtemp(dir) == nullptr || chdir(dir) != 0 || rmdir(dir) != 0) std::_Exit(3);
        Result<std::string> got = Abs("a");
        std::fputs(got ? got->c_str() : got.error().message().c_str(), stderr);
        std::_Exit(got ? 1 : 0);
      },
      testing::ExitedWithCode(0), "^getwd: no such file or directory$");
  EXPECT_TRUE(Abs("/still/fine"));
}

TEST(ExtTest, IsTheSuffixOfTheLastElement) {
  // The suffix starts at the last dot and includes it. A dot in a directory name does not count,
  // and a trailing slash leaves an empty last element.
  const std::pair<std::string, std::string> cases[] = {{"a.jpg", ".jpg"},
                                                       {"dir/a.tar.gz", ".gz"},
                                                       {"README", ""},
                                                       {"dir.d/README", ""},
                                                       {".profile", ".profile"},
                                                       {"a.", "."},
                                                       {"", ""},
                                                       {"a/b.c/", ""},
                                                       {"/x/y.PNG", ".PNG"}};
  for (const auto& [path, ext] : cases) EXPECT_EQ(Ext(path), ext) << path;
}

TEST(BaseTest, IsTheLastElement) {
  // Unlike Ext, Base ignores trailing slashes, so "a//b//" gives "b".
  const std::pair<std::string, std::string> cases[] = {{"", "."},
                                                       {"/", "/"},
                                                       {"///", "/"},
                                                       {"a", "a"},
                                                       {"a/b", "b"},
                                                       {"a/b/", "b"},
                                                       {"/srv/x.jpg", "x.jpg"},
                                                       {"a//b//", "b"},
                                                       {".", "."},
                                                       {"..", ".."}};
  for (const auto& [path, base] : cases) EXPECT_EQ(Base(path), base) << path;
}

}  // namespace
}  // namespace base
