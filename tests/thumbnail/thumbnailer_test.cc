// SPDX-License-Identifier: GPL-3.0-or-later
// The Thumbnailer record, the supported extensions, the routing of a file by its name and the
// cache. Videos go to a fake ffmpeg (a shell script alone on a temporary search path) that logs
// each run, so the tests can count renders and control what a render returns.
#include "thumbnail/Thumbnailer.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "gtest/gtest.h"
#include "tests/support/bookkeeper.h"
#include "tests/support/png.h"
#include "tests/support/scopedenv.h"
#include "tests/support/tempdir.h"
#include "tests/thumbnail/render_testutil.h"

namespace thumbnail {
namespace {

using thumbtest::RenderAndWait;

namespace fs = std::filesystem;

using testsupport::ReadPngSize;
using testsupport::ScopedEnv;
using testsupport::TempDir;
using testsupport::WriteFile;

std::string Text(const SharedBytes& bytes) { return std::string(bytes->begin(), bytes->end()); }

// The iterator holds a descriptor of its own while it walks the directory and counts it too. That
// adds the same to each call, so two counts can be compared, but one alone is too high.
size_t OpenDescriptors() {
  size_t count = 0;
  for ([[maybe_unused]] const auto& entry : fs::directory_iterator("/proc/self/fd")) ++count;
  return count;
}

// The extension is compared whole and with its leading dot; only the case of letters is ignored.
// The refused list therefore has shortened, lengthened and space-padded forms as well as names
// without the dot.
TEST(FiletypeSupportedTest, TheSupportedExtensionsInAnyCase) {
  for (const char* extension :
       {".gif",  ".jpg", ".jpeg", ".png",  ".avi", ".flv",  ".mkv", ".mp4", ".ogm", ".rm",
        ".rmvb", ".wmv", ".JPG",  ".Jpeg", ".PNG", ".RMVB", ".GiF", ".mP4", ".WMV", ".Rm"}) {
    EXPECT_TRUE(FiletypeSupported(extension)) << extension;
  }
  for (const char* extension : {"", ".", ".jpe", ".tif", ".webm", ".mov", ".mpg", "jpg", ".jpg ",
                                " .jpg", ".jpgx", ".mp4.part", "gif", ".r", ".txt"}) {
    EXPECT_FALSE(FiletypeSupported(extension)) << '"' << extension << '"';
  }
}

TEST(NewThumbnailerTest, CacheSizeBelowOneEndsTheProcess) {
  // This style runs the test binary afresh for the child instead of continuing after a bare fork,
  // which is unreliable once threads exist.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // Zero is the largest size refused. The pattern is matched against what the child writes to
  // stderr, and its anchors allow nothing before or after the message.
  EXPECT_EXIT(NewThumbnailer(100, 100, 0), testing::ExitedWithCode(2),
              "^Must provide a positive size\n$");
  EXPECT_EXIT(NewThumbnailerEx(100, 100, -1, OutputJpeg, 0, 0), testing::ExitedWithCode(2),
              "^Must provide a positive size\n$");
}

// A directory of files and a fake ffmpeg that reports its input argument to the bookkeeper and
// then prints "video:" and the input's contents. A name holding "fail" makes it exit 1.
class RenderFileTest : public testing::Test {
 protected:
  // The input path is the seventh argument, after "-loglevel 0 -timelimit 10 -an -i". The script
  // sets a search path of its own because the one it inherits leads only to the fake, where cat
  // would not be found. It reports before it looks for "fail", so failed runs are counted too.
  void SetUp() override {
    std::string script = bin_ / "ffmpeg";
    WriteFile(script,
              "#!/bin/bash\n"
              "PATH=/usr/bin:/bin\n" +
                  book_.Report("\"$7\"") +
                  "case \"$7\" in *fail*) exit 1;; esac\n"
                  "printf 'video:'; cat \"$7\"\n");
    chmod(script.c_str(), 0755);
    // From here on "ffmpeg" can only mean the script. A test that needs the real one has to put
    // the old path back for a while.
    setenv("PATH", bin_.path().c_str(), 1);
  }

  // The inputs the fake ffmpeg was started with, one per line, in order.
  std::string Runs() {
    std::string runs;
    for (const std::string& line : book_.Lines()) runs += line + "\n";
    return runs;
  }

  std::string File(const std::string& name, const std::string& contents) {
    std::string path = dir_ / name;
    WriteFile(path, contents);
    return path;
  }

  TempDir dir_;
  TempDir bin_;
  testsupport::Bookkeeper book_;
  // Built before SetUp replaces PATH, so saved() still gives the search path the test program was
  // started with.
  ScopedEnv path_{"PATH"};
};

// Each file holds its own name, so the output proves which file was read. In "x.jpg.RMVB" the last
// extension decides, not the picture extension before it.
TEST_F(RenderFileTest, VideoExtensionsInAnyCaseGoToFfmpegByPath) {
  auto thumbnailer = NewThumbnailer(100, 100, 1);
  std::string expected_runs;
  for (const char* name : {"a.avi", "a.flv", "a.mkv", "a.mp4", "a.ogm", "a.rm", "a.rmvb", "a.wmv",
                           "CLIP.MP4", "movie.Mkv", "x.jpg.RMVB"}) {
    std::string path = File(name, name);
    auto result = thumbnailer->RenderFile_NoCache(path);
    ASSERT_TRUE(result) << name << ": " << result.error().message();
    EXPECT_EQ(Text(*result), std::string("video:") + name);
    expected_runs += path + "\n";
  }
  EXPECT_EQ(Runs(), expected_runs);
}

TEST_F(RenderFileTest, OtherNamesAreUnsupportedAfterTheOpen) {
  // Dots in a directory's name must not count: "photos.d/readme" has no extension, although a
  // search for the last dot in the whole path would find one.
  fs::create_directory(dir_ / "photos.d");
  fs::create_directory(dir_ / "folder.jpg.d");
  auto thumbnailer = NewThumbnailer(100, 100, 1);
  for (const char* name : {"clip.mp4.part", "archive", "name.", "photos.d/readme", "notes.txt",
                           "photo.jpe", "movie.webm", "folder.jpg.d/readme", ".mp4x", "a.mp4~"}) {
    // The files exist and can be opened, so the refusal can come only from their names.
    std::string path = File(name, "some bytes");
    auto result = thumbnailer->RenderFile_NoCache(path);
    ASSERT_FALSE(result) << name;
    EXPECT_TRUE(result.error() == ErrUnsupportedFiletype)
        << name << ": " << result.error().message();
  }
  EXPECT_EQ(Runs(), "");
}

// Names of all three kinds, video, still and unsupported, give the same open error when the file
// is missing. "notes.txt" shows the order: it would be unsupported, but the open fails first.
TEST_F(RenderFileTest, OpenErrorComesBeforeTheName) {
  auto thumbnailer = NewThumbnailer(100, 100, 1);
  for (const char* name : {"movie.mkv", "notes.txt", "photo.jpg", "archive"}) {
    std::string path = dir_ / name;
    auto result = thumbnailer->RenderFile_NoCache(path);
    ASSERT_FALSE(result) << name;
    EXPECT_EQ(result.error().message(), "open " + path + ": no such file or directory");
  }
  // Going through a regular file as if it were a directory fails with a reason of its own, which
  // must not be reported as a missing file.
  std::string file = File("file", "x");
  auto below_file = thumbnailer->RenderFile_NoCache(file + "/clip.mp4");
  ASSERT_FALSE(below_file);
  EXPECT_EQ(below_file.error().message(), "open " + file + "/clip.mp4: not a directory");
  EXPECT_EQ(Runs(), "");
}

TEST_F(RenderFileTest, StillPicturesAreDecodedAndFittedIntoTheBox) {
  // Real pictures, made by the real ffmpeg before the fake one is on the search path.
  setenv("PATH", path_.saved() ? path_.saved()->c_str() : "/usr/bin:/bin", 1);
  for (const char* name : {"photo.JPG", "photo.jpeg", "photo.png", "photo.Gif"}) {
    std::string command = "ffmpeg -loglevel error -f lavfi -i testsrc=size=400x300 -frames:v 1 '" +
                          (dir_ / name) + "' </dev/null";
    ASSERT_EQ(std::system(command.c_str()), 0) << command;
  }
  // The fake goes back on the path before the renders, so the empty log at the end shows that
  // stills never start ffmpeg.
  setenv("PATH", bin_.path().c_str(), 1);

  auto thumbnailer = NewThumbnailer(100, 100, 1);
  for (const char* name : {"photo.JPG", "photo.jpeg", "photo.png", "photo.Gif"}) {
    auto result = thumbnailer->RenderFile_NoCache(dir_ / name);
    ASSERT_TRUE(result) << name << ": " << result.error().message();
    // 400 by 300 fits as 100 by 75, but the thumbnail measures the whole box because its margins
    // are part of it. The output is PNG whatever the input format was.
    EXPECT_EQ(ReadPngSize(**result), (testsupport::PngSize{100, 100})) << name;
  }
  EXPECT_EQ(Runs(), "");
}

// The wording belongs to the decoders, so the test asks only that there is a message and that it
// is not the error for unsupported names. The empty file covers input that ends before its first
// byte.
TEST_F(RenderFileTest, DecoderErrorsPassUpUnchanged) {
  auto thumbnailer = NewThumbnailer(100, 100, 1);
  for (const char* name : {"broken.jpg", "broken.png", "broken.gif", "empty.png"}) {
    std::string path = File(name, std::string(name).starts_with("empty") ? "" : "not a picture");
    auto result = thumbnailer->RenderFile_NoCache(path);
    ASSERT_FALSE(result) << name;
    EXPECT_FALSE(result.error() == ErrUnsupportedFiletype) << name;
    EXPECT_FALSE(result.error().message().empty()) << name;
  }
  EXPECT_EQ(Runs(), "");
}

// An ordinary open of a pipe for reading blocks until a writer comes, so a mistake here shows as a
// test that hangs rather than one that fails.
TEST_F(RenderFileTest, NamedPipeDoesNotHoldTheRender) {
  // No writer ever comes; the open must not wait for one.
  std::string pipe = dir_ / "pipe.jpg";
  ASSERT_EQ(mkfifo(pipe.c_str(), 0600), 0);
  auto result = NewThumbnailer(100, 100, 1)->RenderFile_NoCache(pipe);
  EXPECT_FALSE(result);
}

TEST_F(RenderFileTest, FileIsClosedOnEveryWayOut) {
  auto thumbnailer = NewThumbnailer(100, 100, 1);
  // One path for each outcome: success, a failing ffmpeg, an unsupported name, a decoder error and
  // a failed open.
  std::vector<std::string> paths = {File("ok.mp4", "1"), File("fail.mp4", "2"),
                                    File("notes.txt", "3"), File("broken.png", "4"),
                                    dir_ / "missing.jpg"};
  // Counted after the thumbnailer and the files are made, so only what the renders leave open can
  // change it. Three rounds make a small leak add up.
  size_t before = OpenDescriptors();
  for (int round = 0; round < 3; ++round) {
    for (const std::string& path : paths) (void)thumbnailer->RenderFile_NoCache(path);
  }
  EXPECT_EQ(OpenDescriptors(), before);
}

// The runs come to a, b, a: the second request for a is answered from the cache, b takes the only
// place, and a must be rendered again.
TEST_F(RenderFileTest, CacheOfOneKeepsOnlyTheLastPath) {
  auto thumbnailer = NewThumbnailer(100, 100, 1);
  std::string a = File("a.mp4", "A");
  std::string b = File("b.mp4", "B");

  auto first = RenderAndWait(*thumbnailer, a);
  auto second = RenderAndWait(*thumbnailer, a);
  ASSERT_TRUE(first && second);
  EXPECT_EQ(first->get(), second->get());  // the very same bytes
  EXPECT_EQ(Runs(), a + "\n");

  ASSERT_TRUE(RenderAndWait(*thumbnailer, b));
  auto third = RenderAndWait(*thumbnailer, a);  // b's insertion dropped a
  ASSERT_TRUE(third);
  EXPECT_EQ(Text(*third), "video:A");
  // first still holds the old bytes, so their address cannot have been given to the new ones, and
  // different pointers do mean a second render.
  EXPECT_NE(third->get(), first->get());
  EXPECT_EQ(Runs(), a + "\n" + b + "\n" + a + "\n");
}

// Both spellings name one file, but the path is not normalised, so each has its own entry. Four
// requests make two runs, and with room for ten entries nothing is dropped in between.
TEST_F(RenderFileTest, KeyIsThePathTextAsPassed) {
  auto thumbnailer = NewThumbnailer(100, 100, 10);
  std::string a = File("a.mp4", "A");
  std::string other_spelling = dir_.path() + "/./a.mp4";
  ASSERT_TRUE(RenderAndWait(*thumbnailer, a));
  ASSERT_TRUE(RenderAndWait(*thumbnailer, other_spelling));
  ASSERT_TRUE(RenderAndWait(*thumbnailer, a));
  ASSERT_TRUE(RenderAndWait(*thumbnailer, other_spelling));
  EXPECT_EQ(Runs(), a + "\n" + other_spelling + "\n");
}

// A stored failure would leave one line in the log instead of two. The second half does the same
// for a failed open: once the file is there, the same path must succeed.
TEST_F(RenderFileTest, FailuresAreNotCached) {
  auto thumbnailer = NewThumbnailer(100, 100, 10);
  std::string failing = File("fail.mp4", "F");
  for (int i = 0; i < 2; ++i) {
    auto result = RenderAndWait(*thumbnailer, failing);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().message(), "exit status 1");
  }
  EXPECT_EQ(Runs(), failing + "\n" + failing + "\n");

  std::string late = dir_ / "late.mp4";
  ASSERT_FALSE(RenderAndWait(*thumbnailer, late));  // not there yet
  WriteFile(late, "L");
  auto result = RenderAndWait(*thumbnailer, late);
  ASSERT_TRUE(result) << result.error().message();
  EXPECT_EQ(Text(*result), "video:L");
}

// This script reports its run and prints nothing. An empty result must count as a cached entry and
// not as a missing one, so two requests leave one run.
TEST_F(RenderFileTest, EmptyThumbnailIsCachedToo) {
  std::string script = bin_ / "ffmpeg";
  WriteFile(script, "#!/bin/bash\n" + book_.Report("\"$7\""));
  auto thumbnailer = NewThumbnailer(100, 100, 10);
  std::string path = File("silent.mp4", "S");
  for (int i = 0; i < 2; ++i) {
    auto result = RenderAndWait(*thumbnailer, path);
    ASSERT_TRUE(result) << result.error().message();
    EXPECT_TRUE((*result)->empty());
  }
  EXPECT_EQ(Runs(), path + "\n");
}

// A cached entry is found by path alone, with no look at the file's contents, so the old bytes
// stay. RenderFile_NoCache reads the new file but does not replace the entry, as the last request
// shows.
TEST_F(RenderFileTest, OverwrittenFileKeepsItsCachedThumbnail) {
  auto thumbnailer = NewThumbnailer(100, 100, 10);
  std::string path = File("clip.mp4", "old");
  auto cached = RenderAndWait(*thumbnailer, path);
  ASSERT_TRUE(cached);
  WriteFile(path, "new");

  auto again = RenderAndWait(*thumbnailer, path);
  ASSERT_TRUE(again);
  EXPECT_EQ(again->get(), cached->get());
  EXPECT_EQ(Text(*again), "video:old");
  auto fresh = thumbnailer->RenderFile_NoCache(path);
  ASSERT_TRUE(fresh);
  EXPECT_EQ(Text(*fresh), "video:new");

  // A render without the cache leaves the cache as it was.
  EXPECT_EQ(Text(*RenderAndWait(*thumbnailer, path)), "video:old");
}

TEST_F(RenderFileTest, ConcurrentCallersGetTheirPathsBytes) {
  // A cache smaller than the set of paths keeps entries coming and going while threads render.
  auto thumbnailer = NewThumbnailer(100, 100, 2);
  std::vector<std::string> paths;
  for (int i = 0; i < 3; ++i)
    paths.push_back(File("clip" + std::to_string(i) + ".mp4", "#" + std::to_string(i)));

  constexpr int kThreads = 8;
  constexpr int kCalls = 20;
  // One slot for each thread, sized before any of them starts, so the threads write without a
  // lock. The slots are read only after the joins.
  std::vector<std::string> failures(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    // t is captured by value because the loop goes on changing it while the threads run.
    threads.emplace_back([&, t] {
      for (int call = 0; call < kCalls; ++call) {
        // Threads start at different paths and step through all three: thread 1 in call 4 takes 5
        // % 3 = 2 and expects "video:#2". Neighbouring threads thus tend to ask for different
        // paths and push each other's entries out.
        size_t which = static_cast<size_t>(t + call) % paths.size();
        auto result = RenderAndWait(*thumbnailer, paths[which]);
        std::string expected = "video:#" + std::to_string(which);
        if (!result) {
          failures[t] += result.error().message() + "\n";
        } else if (Text(*result) != expected) {
          failures[t] += "got " + Text(*result) + " for " + paths[which] + "\n";
        }
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  for (const std::string& failure : failures) EXPECT_EQ(failure, "");
}

}  // namespace
}  // namespace thumbnail
