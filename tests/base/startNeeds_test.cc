// SPDX-License-Identifier: GPL-3.0-or-later
// Reading what a program needs to start: the ELF linking of the system's own programs and of
// crafted files of either class and byte order (cut short or corrupt anywhere without harm), and
// a program under an /opt-like folder with a private library beside it, run confined directly,
// through a symbolic link and through a wrapper script.
#include "base/startNeeds.h"

#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "base/child.h"
#include "base/elf.h"
#include "base/file.h"
#include "gtest/gtest.h"
#include "tests/support/tempdir.h"

namespace base {
namespace {

using testsupport::WriteFile;

bool Contains(const std::vector<std::string>& list, const std::string& item) {
  return std::find(list.begin(), list.end(), item) != list.end();
}

TEST(ElfLinkingTest, ReadsTheSystemsOwnPrograms) {
  Result<File> file = File::OpenRead("/bin/sh");
  ASSERT_TRUE(file);
  Result<ElfLinking> linking = ReadElfLinking(file->fd());
  ASSERT_TRUE(linking) << linking.error().message();
  EXPECT_NE(linking->interpreter.find("ld-linux"), std::string::npos) << linking->interpreter;
  EXPECT_TRUE(Contains(linking->needed, "libc.so.6"));
  // A library names no loader but needs others.
  const StartNeeds needs = ProgramStartNeeds("/bin/sh", SystemLibrarySearch());
  ASSERT_FALSE(needs.files.empty());
  EXPECT_EQ(needs.files[0], std::filesystem::canonical("/bin/sh").string());
  EXPECT_TRUE(needs.missing.empty());
  EXPECT_TRUE(std::any_of(needs.files.begin(), needs.files.end(),
                          [](const std::string& f) { return f.ends_with("/libc.so.6"); }));
}

// A minimal ELF file: header, an interpreter, one loadable segment holding the string table, and
// a dynamic section naming two libraries and a RUNPATH.
std::string CraftedElf(bool wide, bool big_endian) {
  const size_t word = wide ? 8 : 4;
  const size_t header = wide ? 64 : 52, entry = wide ? 56 : 32;
  const std::string interp = std::string("/opt/ld.so") + '\0';
  const std::string strings = std::string("\0liba.so.1\0libb.so\0$ORIGIN/lib:/x\0", 34);
  const size_t interp_at = header + 3 * entry;
  const size_t strings_at = interp_at + interp.size();
  const size_t dynamic_at = strings_at + strings.size();
  const size_t dynamic_size = 6 * 2 * word;
  std::string image(dynamic_at + dynamic_size, '\0');
  auto put = [&](size_t at, uint64_t value, size_t width) {
    for (size_t i = 0; i < width; i++) {
      image[big_endian ? at + width - 1 - i : at + i] = static_cast<char>(value >> (8 * i));
    }
  };
  image.replace(0, 4,
                "\x7f"
                "ELF");
  image[4] = wide ? 2 : 1;
  image[5] = big_endian ? 2 : 1;
  image[6] = 1;
  put(wide ? 32 : 28, header, word);  // e_phoff
  put(wide ? 54 : 42, entry, 2);      // e_phentsize
  put(wide ? 56 : 44, 3, 2);          // e_phnum
  auto segment = [&](int n, uint32_t type, uint64_t offset, uint64_t vaddr, uint64_t size) {
    const size_t at = header + n * entry;
    put(at, type, 4);
    put(at + (wide ? 8 : 4), offset, word);
    put(at + (wide ? 16 : 8), vaddr, word);
    put(at + (wide ? 32 : 16), size, word);
  };
  segment(0, 3, interp_at, 0, interp.size());          // PT_INTERP
  segment(1, 1, strings_at, 0x10000, strings.size());  // PT_LOAD
  segment(2, 2, dynamic_at, 0x20000, dynamic_size);    // PT_DYNAMIC
  image.replace(interp_at, interp.size(), interp);
  image.replace(strings_at, strings.size(), strings);
  const uint64_t dynamic[][2] = {{5, 0x10000}, {10, strings.size()}, {1, 1}, {1, 11}, {29, 19},
                                 {0, 0}};
  for (size_t i = 0; i < 6; i++) {
    put(dynamic_at + 2 * i * word, dynamic[i][0], word);
    put(dynamic_at + (2 * i + 1) * word, dynamic[i][1], word);
  }
  return image;
}

TEST(ElfLinkingTest, ReadsEitherClassAndByteOrder) {
  for (bool wide : {false, true}) {
    for (bool big_endian : {false, true}) {
      Result<ElfLinking> linking = ParseElfLinking(CraftedElf(wide, big_endian));
      ASSERT_TRUE(linking) << wide << big_endian << ": " << linking.error().message();
      EXPECT_EQ(linking->interpreter, "/opt/ld.so");
      EXPECT_EQ(linking->needed, (std::vector<std::string>{"liba.so.1", "libb.so"}));
      EXPECT_EQ(linking->runpath, (std::vector<std::string>{"$ORIGIN/lib", "/x"}));
      EXPECT_TRUE(linking->rpath.empty());
    }
  }
}

// The linking read from a file holding `image`, as the loader's file would be read.
Result<ElfLinking> FromFile(std::string_view image) {
  File file(memfd_create("elf", MFD_CLOEXEC));
  if (pwrite(file.fd(), image.data(), image.size(), 0) != static_cast<ssize_t>(image.size())) {
    return Fail("pwrite");
  }
  return ReadElfLinking(file.fd());
}

TEST(ElfLinkingTest, RefusesWhatIsCutShortOrCorrupt) {
  const std::string image = CraftedElf(true, false);
  EXPECT_EQ(FromFile(image)->needed, ParseElfLinking(image)->needed);
  for (size_t length = 0; length < image.size(); length++) {
    EXPECT_FALSE(ParseElfLinking(image.substr(0, length))) << length;
    EXPECT_FALSE(FromFile(image.substr(0, length))) << length;
  }
  EXPECT_EQ(ParseElfLinking("#!/bin/sh\n").error().message(), "not an ELF file");
  std::string odd_class = image;
  odd_class[4] = 3;
  EXPECT_FALSE(ParseElfLinking(odd_class));
  // Every byte set to each of a few values in turn: an answer or an error, nothing else.
  for (size_t at = 16; at < image.size(); at++) {
    for (char value : {'\x00', '\x7f', '\xff'}) {
      std::string corrupt = image;
      corrupt[at] = value;
      [[maybe_unused]] Result<ElfLinking> linking = ParseElfLinking(corrupt);
    }
  }
}

// A stand-in for a vendor's ffmpeg: a program under an /opt-like folder that prints what its
// private library, found through RUNPATH $ORIGIN/lib, returns.
class StandInTest : public testing::Test {
 protected:
  void SetUp() override {
    const std::string opt = scratch_ / "opt-like";
    std::filesystem::create_directories(opt + "/lib");
    WriteFile(scratch_ / "standin.c", "int standin_answer(void) { return 42; }\n");
    WriteFile(scratch_ / "main.c",
              "#include <stdio.h>\nint standin_answer(void);\n"
              "int main(void) { printf(\"answer %d\", standin_answer()); return 0; }\n");
    Compile("cc -shared -fPIC -o " + opt + "/lib/libstandin.so " + (scratch_ / "standin.c"));
    Compile("cc -o " + opt + "/ffmpeg " + (scratch_ / "main.c") + " -L" + opt +
            "/lib -lstandin -Wl,--enable-new-dtags,-rpath,'$ORIGIN/lib'");
    program_ = opt + "/ffmpeg";
  }
  static void Compile(const std::string& command) {
    ASSERT_EQ(std::system(command.c_str()), 0) << command;
  }
  static Result<std::string> RunConfined(const std::string& program) {
    ChildLimits limits;
    limits.confinement = Confinement{};
    return RunCapture(program, {}, limits);
  }

  testsupport::TempDir scratch_{"ostrel-standin"};
  std::string program_;
};

TEST_F(StandInTest, NeedsItsLibraryAndItsRunpath) {
  const std::string opt = std::filesystem::canonical(scratch_ / "opt-like").string();
  const StartNeeds needs = ProgramStartNeeds(program_, SystemLibrarySearch());
  ASSERT_FALSE(needs.files.empty());
  EXPECT_EQ(needs.files[0], opt + "/ffmpeg");
  EXPECT_TRUE(Contains(needs.files, opt + "/lib/libstandin.so"));
  EXPECT_EQ(needs.folders, std::vector<std::string>{opt + "/lib"});
  EXPECT_TRUE(needs.missing.empty());
  std::filesystem::remove(opt + "/lib/libstandin.so");
  EXPECT_EQ(ProgramStartNeeds(program_, SystemLibrarySearch()).missing,
            std::vector<std::string>{"libstandin.so"});
}

TEST_F(StandInTest, RunsConfinedDirectlyThroughALinkAndThroughAWrapper) {
  if (Status available = ConfinementAvailable(); !available) {
    GTEST_SKIP() << "no Landlock here: " << available.error().message();
  }
  // $ORIGIN is where the program really lies, not where the link is.
  std::filesystem::create_directories(scratch_ / "bin");
  std::filesystem::create_symlink(program_, scratch_ / "bin/ffmpeg");
  const std::string wrapper = scratch_ / "wrapper/ffmpeg";
  std::filesystem::create_directories(scratch_ / "wrapper");
  WriteFile(wrapper, "#!/bin/sh\nexec '" + program_ + "' \"$@\"\n");
  ASSERT_EQ(chmod(wrapper.c_str(), 0755), 0);
  for (const std::string& program : {program_, scratch_ / "bin/ffmpeg", wrapper}) {
    Result<std::string> output = RunConfined(program);
    ASSERT_TRUE(output) << program << ": " << output.error().message();
    EXPECT_EQ(*output, "answer 42") << program;
  }
  // What the program does not name stays out of reach: a copy beside it, library and all, whose
  // RUNPATH names a folder that does not hold the library fails to start.
  const std::string other = scratch_ / "other";
  std::filesystem::create_directories(other);
  Compile("cc -o " + other + "/ffmpeg " + (scratch_ / "main.c") + " -L" + scratch_.path() +
          "/opt-like/lib -lstandin -Wl,--enable-new-dtags,-rpath,'$ORIGIN/lib'");
  setenv("LD_LIBRARY_PATH", (scratch_.path() + "/opt-like/lib").c_str(), 1);
  Result<std::string> unconfined = RunCapture(other + "/ffmpeg", {});
  Result<std::string> confined = RunConfined(other + "/ffmpeg");
  unsetenv("LD_LIBRARY_PATH");
  ASSERT_TRUE(unconfined) << unconfined.error().message();
  EXPECT_EQ(*unconfined, "answer 42");
  ASSERT_FALSE(confined);
  EXPECT_EQ(confined.error().message(), "exit status 127");
}

}  // namespace
}  // namespace base
