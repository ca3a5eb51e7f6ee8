// SPDX-License-Identifier: GPL-3.0-or-later
// Owned descriptors: opening for reading, the error text, and closing exactly once.
#include "base/file.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <utility>

namespace base {
namespace {

// Tests File and RequireRegularFile against real files, asking the kernel about descriptors and
// not only the owner. A raw number is copied out of a File, ownership is moved or dropped, and
// fcntl then tells whether that number is still open. Such a probe holds only while nothing else
// is opened in between, since the kernel hands out freed numbers again.
bool IsOpen(int fd) { return fcntl(fd, F_GETFD) != -1; }

TEST(FileTest, OpensReadOnlyAndCloseOnExec) {
  Result<File> file = File::OpenRead("/dev/null", O_NONBLOCK);
  ASSERT_TRUE(file) << file.error().message();
  ASSERT_TRUE(file->valid());
  EXPECT_EQ(fcntl(file->fd(), F_GETFD) & FD_CLOEXEC, FD_CLOEXEC);
  const int flags = fcntl(file->fd(), F_GETFL);
  // The access mode is a field under O_ACCMODE, not a single bit: O_RDONLY is 0 on Linux, so it
  // has to be compared after masking.
  EXPECT_EQ(flags & O_ACCMODE, O_RDONLY);
  EXPECT_EQ(flags & O_NONBLOCK, O_NONBLOCK);
}

TEST(FileTest, FailureNamesTheOperationAndPath) {
  Result<File> missing = File::OpenRead("/nonexistent/a.jpg");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), "open /nonexistent/a.jpg: no such file or directory");
  // /dev/null exists but is used here as a folder, which gives a different error from a missing
  // path.
  Result<File> not_dir = File::OpenRead("/dev/null/x");
  ASSERT_FALSE(not_dir);
  EXPECT_EQ(not_dir.error().message(), "open /dev/null/x: not a directory");
}

TEST(FileTest, ClosesOnceWhateverOwnsIt) {
  // Declared outside the block so that the number outlives its owners and can be probed after they
  // are destroyed.
  int fd;
  {
    Result<File> opened = File::OpenRead("/dev/null");
    ASSERT_TRUE(opened);
    fd = opened->fd();
    File moved(std::move(*opened));
    EXPECT_FALSE(opened->valid());
    File assigned;
    assigned = std::move(moved);
    EXPECT_EQ(assigned.fd(), fd);
    EXPECT_TRUE(IsOpen(fd));
    // Self-assignment keeps the descriptor; through a reference, so that the compiler's
    // self-move warning does not reject the very case under test.
    File& same = assigned;
    assigned = std::move(same);
    EXPECT_TRUE(IsOpen(fd));
  }
  EXPECT_FALSE(IsOpen(fd));

  // Assigning over an owner closes what it held.
  Result<File> first = File::OpenRead("/dev/null");
  Result<File> second = File::OpenRead("/dev/null");
  ASSERT_TRUE(first && second);
  const int old_fd = first->fd();
  *first = std::move(*second);
  // The second descriptor was open before this one closed, so it cannot have taken over the old
  // number.
  EXPECT_FALSE(IsOpen(old_fd));
  EXPECT_TRUE(IsOpen(first->fd()));
}

TEST(FileTest, OnlyARegularFileIsRequiredToBeRead) {
  char folder[] = "/tmp/file_test_XXXXXX";
  ASSERT_NE(mkdtemp(folder), nullptr);
  const std::string fifo = std::string(folder) + "/fifo";
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  const std::string regular = std::string(folder) + "/regular";
  {
    File created(open(regular.c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0600));
    ASSERT_TRUE(created.valid());
    EXPECT_TRUE(RequireRegularFile(created.fd(), regular));
  }
  for (const std::string& path : {std::string(folder), fifo, std::string("/dev/null")}) {
    // Without O_NONBLOCK, opening the fifo for reading would wait for a writer, and this test has
    // none.
    Result<File> file = File::OpenRead(path, O_NONBLOCK);
    ASSERT_TRUE(file) << file.error().message();
    Status regular_only = RequireRegularFile(file->fd(), path);
    ASSERT_FALSE(regular_only);
    EXPECT_EQ(regular_only.error().message(), "Not a regular file for '" + path + "'\n");
  }
  // rmdir removes only an empty folder, so both entries go first.
  unlink(regular.c_str());
  unlink(fifo.c_str());
  rmdir(folder);
}

}  // namespace
}  // namespace base
