// SPDX-License-Identifier: GPL-3.0-or-later
// The listing page of one directory below the base: the head, an [UP] tile, one tile per entry in
// byte order and the tail, each written as soon as it is ready.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/base64.h"
#include "base/html.h"
#include "base/lower.h"
#include "base/paths.h"
#include "ostrel/OstrelApp.h"

namespace ostrel {

namespace {

constexpr std::string_view kHeadStart = "<!DOCTYPE html>\n<html>\n\t<head>\n\t\t<title>";
constexpr std::string_view kHeadEnd =
    "</title>\n\t\t<meta charset=\"UTF-8\">\n\t\t<link rel=\"stylesheet\" type=\"text/css\" "
    "href=\"/static/app.css\">\n\t</head>\n\t<body>\n\t\t<div class=\"item-list\">\n\t";
constexpr std::string_view kTail = "\n\t\t</div>\n\t</body>\n</html>\n\t";

struct DirectoryCloser {
  void operator()(DIR* directory) const { closedir(directory); }
};
using Directory = std::unique_ptr<DIR, DirectoryCloser>;

enum class TileKind { kFolder, kThumbnail, kPlainFile };

// The relative path up to and including its last "/"; empty when that is the whole path, so a
// trailing slash leads straight to the base directory.
std::string_view UpTarget(std::string_view relative) {
  size_t slash = relative.rfind('/');
  if (slash == std::string_view::npos || slash + 1 == relative.size()) return {};
  return relative.substr(0, slash + 1);
}

// The listed directory itself, never reached through a symbolic link at its last component;
// null when it cannot be opened, which only means no entry tiles.
Directory OpenListed(const std::string& path) {
  int fd = open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return nullptr;
  DIR* directory = fdopendir(fd);
  if (directory == nullptr) {
    close(fd);
    return nullptr;
  }
  return Directory(directory);
}

// Every entry name but "." and "..", in byte order; nothing when reading fails part way.
std::optional<std::vector<std::string>> SortedNames(DIR* directory) {
  std::vector<std::string> names;
  for (;;) {
    errno = 0;
    const dirent* entry = readdir(directory);
    if (entry == nullptr) break;
    std::string_view name = entry->d_name;
    if (name == "." || name == "..") continue;
    names.emplace_back(name);
  }
  if (errno != 0) return std::nullopt;
  std::sort(names.begin(), names.end());
  return names;
}

void AppendTile(std::string& tile, TileKind kind, std::string_view token, std::string_view name,
                bool hidden) {
  tile += kind == TileKind::kFolder ? "<a class=\"item\" href=\"/path/"
                                    : "<a class=\"item\" href=\"/get/";
  tile += token;
  tile += "\" title=\"";
  base::AppendEscapedHtml(tile, name);
  tile += "\"><div class=\"";
  tile += hidden ? "thumb hidden" : "thumb";
  switch (kind) {
    case TileKind::kFolder:
      tile += " folder\"></div><span class=\"caption\">";
      break;
    case TileKind::kThumbnail:
      tile += "\" style=\"background:url('/thumb/";
      tile += token;
      tile += "');\"></div><span class=\"caption\">";
      break;
    case TileKind::kPlainFile:
      tile += " file\"></div><span class=\"caption\">";
      break;
  }
  base::AppendEscapedHtml(tile, name);
  tile += "</span></a>";
}

// The entry tiles of the listed directory, each in one write, and then the tail, written a batch
// at a time whenever the client can take more: a slow reader holds no thread and nothing but the
// sorted names, and a client that goes away stops the page. A directory that cannot be opened or
// read, or an entry that cannot be examined, only means fewer tiles: the status has been sent.
class EntryTiles {
 public:
  EntryTiles(const std::string& path, std::string relative, const std::set<std::string>& excluded)
      : directory_(OpenListed(path)), relative_(std::move(relative)), excluded_(excluded) {
    if (!directory_) return;
    std::optional<std::vector<std::string>> names = SortedNames(directory_.get());
    if (names) names_ = std::move(*names);
  }

  // Writes the next batch of tiles, or the tail after the last; false once the tail is out.
  bool WriteSome(http::ResponseWriter& response) {
    size_t written = 0;
    while (next_ < names_.size() && written < kBatchBytes) {
      const std::string& name = names_[next_++];
      std::string lower = base::ToLower(name);
      if (excluded_.contains(lower)) continue;
      struct stat entry;
      if (fstatat(dirfd(directory_.get()), name.c_str(), &entry, AT_SYMLINK_NOFOLLOW) != 0) {
        continue;
      }
      TileKind kind = S_ISDIR(entry.st_mode)                           ? TileKind::kFolder
                      : thumbnail::FiletypeSupported(base::Ext(lower)) ? TileKind::kThumbnail
                                                                       : TileKind::kPlainFile;
      // The join with the name cleans lexically; below the base itself the token is the bare
      // name.
      std::string token =
          base::Base64Encode(relative_.empty() ? name : base::Clean(relative_ + "/" + name));
      tile_.clear();
      AppendTile(tile_, kind, token, name, lower.starts_with('.'));
      response.Write(tile_);
      written += tile_.size();
    }
    if (next_ < names_.size()) return true;
    response.Write(kTail);
    return false;
  }

 private:
  static constexpr size_t kBatchBytes = 16 * 1024;  // about what one send takes

  Directory directory_;
  std::vector<std::string> names_;
  size_t next_ = 0;
  const std::string relative_;
  const std::set<std::string>& excluded_;
  std::string tile_;
};

}  // namespace

void OstrelApp::RenderPath(http::ResponseWriter& response, const std::string& relative) {
  base::Result<std::string> resolved = GetAbsPathFromRel(relative);
  if (!resolved) {
    RenderError(response, 400, resolved.error());
    return;
  }
  const std::string& path = *resolved;
  struct stat info;
  if (stat(path.c_str(), &info) != 0) {
    RenderError(response, 404, base::PathError("stat", path, errno));
    return;
  }
  if (!S_ISDIR(info.st_mode)) {
    RenderError(response, 400, base::Error("Not a directory for '" + path + "'\n"));
    return;
  }

  response.SetHeader("Content-Type", "text/html");
  response.WriteHeader(200);
  std::string piece;
  piece += kHeadStart;
  base::AppendEscapedHtml(piece, relative);
  piece += kHeadEnd;
  response.Write(piece);

  if (path.size() > Basedir.size()) {
    piece.clear();
    piece += "<a class=\"item\" href=\"/path/";
    piece += base::Base64Encode(UpTarget(relative));
    piece += "\"><div class=\"thumb folder\"></div><span class=\"caption\">[UP]</span></a>";
    response.Write(piece);
  }

  auto tiles = std::make_shared<EntryTiles>(path, relative, ExcludeComponents);
  response.Stream([tiles](http::ResponseWriter& writer) { return tiles->WriteSome(writer); });
}

}  // namespace ostrel
