// SPDX-License-Identifier: GPL-3.0-or-later
// ostrel: serves one directory tree to a browser as pages of tiles. Start-up reads the options,
// settles the base directory, builds the application record and serves until killed.
#include <malloc.h>

#include <cstdio>
#include <optional>
#include <string>
#include <utility>

#include "base/child.h"
#include "base/log.h"
#include "base/options.h"
#include "ostrel/OstrelApp.h"
#include "thumbnail/video/ffmpegCheck.h"

int main(int argc, char** argv) {
  // Render buffers (a progressive JPEG's coefficients are tens of MiB) go back to the system when
  // freed; otherwise each thread's arena keeps its last ones and the resident size outgrows what
  // renders are admitted to hold. A fixed threshold also stops glibc raising it after each free.
  mallopt(M_MMAP_THRESHOLD, 256 * 1024);
  base::FlagSet flags(argc > 0 ? argv[0] : "ostrel");
  std::string* basedir = flags.String("Basedir", "", "Directory to serve");
  std::string* listen = flags.String("Listen", "127.0.0.1:8090", "Address:port");
  int64_t* cache_size = flags.Int("CacheSize", 100, "Number of thumbnails to cache in memory");
  flags.ParseOrExit(argc, argv);

  base::Result<std::string> settled = ostrel::SettleBasedir(*basedir);
  if (!settled) {
    std::fputs(settled.error().message().c_str(), stderr);
    return 1;
  }
  // A cache size below 1 ends the process here with status 2, before anything is logged.
  ostrel::OstrelApp app = ostrel::NewOstrelApp(std::move(*settled), *listen, *cache_size);
  // Every connection holds a descriptor: a service manager's soft limit of 1024 would stop
  // accepting long before the hard limit. ffmpeg children get the soft limit back.
  if (base::Status raised = base::RaiseDescriptorLimit(); !raised) {
    base::Log("descriptor limit not raised: " + raised.error().message());
  }
  // ffmpeg is confined to the video it reads where the kernel can do it; said once otherwise.
  if (base::Status confined = base::ConfinementAvailable(); !confined) {
    base::Log("ffmpeg runs unconfined: " + confined.error().message());
  }
  if (std::optional<std::string> problem = thumbnail::FfmpegStartProblem()) base::Log(*problem);
  app.Serve();
  return 1;
}
