// SPDX-License-Identifier: GPL-3.0-or-later
// The kinds of file the engine renders, one row each in a table keyed by the name's extension:
// still pictures (the formats of image/pictureFormat.h) and videos. A row tells what the render
// of an open file will hold, from the file's header, and renders it. Constants only; safe from any
// thread, a RoutedFile belonging to the thread that opened it.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/child.h"
#include "base/error.h"
#include "base/file.h"
#include "thumbnail/admission/renderQueue.h"
#include "thumbnail/thumbnailTypes.h"

namespace thumbnail {

struct RoutedFile;

// What a render will hold at its peak, as its row tells it from the file's header.
struct RenderCost {
  uint64_t bytes = 0;
  // When the bytes are a guess from what earlier renders held: the guess as it stands later,
  // for a render that waits (RenderQueue::Job::restate). Null for a cost the file tells.
  uint64_t (*restate)() = nullptr;
};

struct RenderRoute {
  RenderQueue::Kind kind;
  // Whether this row renders files of the lower-cased extension (with its dot).
  bool (*takes)(std::string_view lowered_extension);
  // What rendering the file will hold at its peak; the refusal of its header, if any.
  base::Result<RenderCost> (*cost)(const RenderSpec& render, const RoutedFile& file);
  // Renders the file now; a still picture's decoding may hold at most `admitted_bytes`, a video's
  // ffmpeg child not much more, and `watch`, when given, is told of that child while it runs.
  base::Result<SharedBytes> (*render)(const RenderSpec& render, const RoutedFile& file,
                                      uint64_t admitted_bytes, base::ChildWatch* watch);
};

// The row of a lower-cased extension (with its dot), or null when the engine renders no such file.
const RenderRoute* FindRenderRoute(std::string_view lowered_extension);

// A regular file opened for its render, and its row.
struct RoutedFile {
  std::string path;
  std::string lowered_extension;
  base::File file;
  const RenderRoute* route;
};

// Opens the file and finds its row. The open comes first, so a missing file fails the same way
// whatever its name; then ErrUnsupportedFiletype; then anything but a regular file is refused
// ("Not a regular file for 'PATH'"), so that a named pipe cannot hold a render in its open or
// its reads.
base::Result<RoutedFile> OpenToRender(const std::string& path);

}  // namespace thumbnail
