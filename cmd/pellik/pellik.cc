// SPDX-License-Identifier: GPL-3.0-or-later
// pellik: writes the thumbnail of one file, in a box of the requested size, to standard output.
// Usage: pellik [-Width N] [-Height N] FILE
#include <unistd.h>

#include <csignal>
#include <cstdio>

#include "base/error.h"
#include "base/options.h"
#include "base/write.h"
#include "thumbnail/Thumbnailer.h"

namespace {

int Run(int argc, char** argv) {
  base::FlagSet flags(argc > 0 ? argv[0] : "pellik");
  int64_t* height = flags.Int("Height", 100, "Height");
  int64_t* width = flags.Int("Width", 100, "Width");
  flags.ParseOrExit(argc, argv);

  if (flags.Args().size() != 1) {
    std::fputs("Expected one filename", stderr);
    return 1;
  }

  // The cache of one entry is never consulted: this program renders once.
  auto thumbnailer = thumbnail::NewThumbnailer(*width, *height, 1);
  auto thumbnail = thumbnailer->RenderFile_NoCache(flags.Args()[0]);
  if (!thumbnail) {
    std::fprintf(stderr, "%s\n", thumbnail.error().message().c_str());
    return 1;
  }
  // A reader that went away must not turn a finished thumbnail into a death by signal. Set only
  // now, so that ffmpeg does not inherit it.
  std::signal(SIGPIPE, SIG_IGN);
  // A failed write is not the program's failure.
  const thumbnail::Bytes& bytes = **thumbnail;
  base::WriteAll(STDOUT_FILENO, bytes.data(), bytes.size());
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  // The engine reports its own failures, running out of memory included; this catches what
  // fails around it (the options, the record), so that every failure is one line and status 1.
  try {
    return Run(argc, argv);
  } catch (...) {
    std::fprintf(stderr, "%s\n", base::CurrentExceptionError().message().c_str());
    return 1;
  }
}
