// SPDX-License-Identifier: GPL-3.0-or-later
// The listing page of one directory below the base: the head, an [UP] tile, one tile per entry in
// byte order and the tail; the tiles go out in batches as the client takes them.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <functional>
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

// The entry names of one directory in one block of text, sorted by byte order through a key of
// their first sixteen bytes, so that the sort moves small records and rarely reads the names.
class EntryNames {
 public:
  struct Entry {
    // The first sixteen bytes, big-endian, zero-filled: they order as the name does.
    uint64_t key[2];
    size_t offset;
    uint16_t size;
    unsigned char type;  // the directory's d_type: DT_UNKNOWN when it does not tell
  };

  // Every entry name but "." and ".."; false when reading fails part way. `holding` hears of the
  // memory taken as it grows.
  bool Read(DIR* directory, const std::function<void(uint64_t)>& holding) {
    uint64_t told = 0;
    for (;;) {
      errno = 0;
      const dirent* entry = readdir(directory);
      if (entry == nullptr) break;
      std::string_view name = entry->d_name;
      if (name == "." || name == "..") continue;
      Entry added{{0, 0}, text_.size(), static_cast<uint16_t>(name.size()), entry->d_type};
      for (size_t i = 0; i < 16; i++) {
        uint64_t& word = added.key[i / 8];
        word = word << 8 | (i < name.size() ? static_cast<uint8_t>(name[i]) : 0);
      }
      text_.append(name);
      text_ += '\0';  // so that a name can be passed to the system as it is
      entries_.push_back(added);
      if (held() >= told + kHoldingStep) {
        told = held();
        holding(told);
      }
    }
    return errno == 0;
  }

  void Sort() {
    std::sort(entries_.begin(), entries_.end(), [this](const Entry& a, const Entry& b) {
      // A name holds no zero byte, so equal keys with one name shorter than sixteen bytes are
      // the same name; otherwise the bytes after the key decide.
      if (a.key[0] != b.key[0]) return a.key[0] < b.key[0];
      if (a.key[1] != b.key[1]) return a.key[1] < b.key[1];
      return Name(a) < Name(b);
    });
  }

  static constexpr uint64_t kHoldingStep = 1 << 20;

  const std::vector<Entry>& entries() const { return entries_; }
  // The memory the names take.
  uint64_t held() const { return text_.capacity() + entries_.capacity() * sizeof(Entry); }
  std::string_view Name(const Entry& entry) const {
    return {text_.data() + entry.offset, entry.size};
  }

 private:
  std::string text_;
  std::vector<Entry> entries_;
};

// Whether the directory's names can be looked up. Without search permission no entry can be
// examined, so none gets a tile, while the names themselves can still be read.
bool Searchable(int directory) { return faccessat(directory, ".", X_OK, AT_EACCESS) == 0; }

// The entry's kind of tile, from the type the directory gave with its name, or from its own
// file information (not following a symbolic link) where the file system gives none; none when
// that cannot be had.
std::optional<TileKind> KindOf(int directory, std::string_view name, unsigned char type,
                               std::string_view lower) {
  bool folder = type == DT_DIR;
  if (type == DT_UNKNOWN) {
    struct stat entry;  // the name is followed by a zero byte in its block
    if (fstatat(directory, name.data(), &entry, AT_SYMLINK_NOFOLLOW) != 0) return std::nullopt;
    folder = S_ISDIR(entry.st_mode);
  }
  if (folder) return TileKind::kFolder;
  return thumbnail::FiletypeSupported(base::Ext(lower)) ? TileKind::kThumbnail
                                                        : TileKind::kPlainFile;
}

// The entry tokens of one directory: the base64 text of the relative path joined with each
// name. The joined path's leading whole groups of three bytes encode the same for every name,
// so they are encoded once and only the rest of each path is encoded per entry.
class TokenWriter {
 public:
  explicit TokenWriter(std::string_view relative) {
    const std::string prefix = base::JoinPrefix(relative);
    const size_t whole = prefix.size() / 3 * 3;
    base::AppendBase64(encoded_, std::string_view(prefix).substr(0, whole));
    carry_ = prefix.substr(whole);
  }

  void Append(std::string& out, std::string_view name) {
    out += encoded_;
    rest_.assign(carry_);
    rest_ += name;
    base::AppendBase64(out, rest_);
  }

 private:
  std::string encoded_;
  std::string carry_;
  std::string rest_;
};

// Appends one tile to `tile`; `tokens` writes the entry token where the tile holds it.
void AppendTile(std::string& tile, TileKind kind, TokenWriter& tokens, std::string_view name,
                bool hidden) {
  tile += kind == TileKind::kFolder ? "<a class=\"item\" href=\"/path/"
                                    : "<a class=\"item\" href=\"/get/";
  const size_t token_at = tile.size();
  tokens.Append(tile, name);
  const size_t token_size = tile.size() - token_at;
  tile += "\" title=\"";
  const size_t escaped_at = tile.size();
  base::AppendEscapedHtml(tile, name);
  const size_t escaped_size = tile.size() - escaped_at;
  tile += "\"><div class=\"";
  tile += hidden ? "thumb hidden" : "thumb";
  switch (kind) {
    case TileKind::kFolder:
      tile += " folder\"></div><span class=\"caption\">";
      break;
    case TileKind::kThumbnail:
      tile += "\" style=\"background:url('/thumb/";
      tile.append(tile, token_at, token_size);
      tile += "');\"></div><span class=\"caption\">";
      break;
    case TileKind::kPlainFile:
      tile += " file\"></div><span class=\"caption\">";
      break;
  }
  tile.append(tile, escaped_at, escaped_size);
  tile += "</span></a>";
}

// The entry tiles of the listed directory, each in one write, and then the tail, written a batch
// at a time whenever the client can take more: a slow reader holds no thread and nothing but the
// sorted names, and a client that goes away stops the page. A directory that cannot be opened,
// read or searched, or an entry that cannot be examined, only means fewer tiles: the status has
// been sent already.
class EntryTiles {
 public:
  // `holding` hears of the memory the names take while they are read.
  EntryTiles(const std::string& path, std::string_view relative,
             const std::set<std::string>& excluded, const std::function<void(uint64_t)>& holding)
      : directory_(OpenListed(path)), tokens_(relative), excluded_(excluded) {
    if (!directory_ || !names_.Read(directory_.get(), holding)) return;
    fd_ = dirfd(directory_.get());
    if (!Searchable(fd_)) return;
    names_.Sort();
    listed_ = true;
  }

  uint64_t held() const { return names_.held(); }

  // Writes the next batch of tiles, or the tail after the last; false once the tail is out.
  bool WriteSome(http::ResponseWriter& response) {
    const std::vector<EntryNames::Entry>& entries = names_.entries();
    size_t written = 0;
    while (listed_ && next_ < entries.size() && written < kBatchBytes) {
      const EntryNames::Entry& entry = entries[next_++];
      const std::string_view name = names_.Name(entry);
      lower_.clear();
      base::AppendLower(lower_, name);
      if (excluded_.contains(lower_)) continue;
      const std::optional<TileKind> kind = KindOf(fd_, name, entry.type, lower_);
      if (!kind) continue;
      tile_.clear();
      AppendTile(tile_, *kind, tokens_, name, name.starts_with('.'));
      response.Write(tile_);
      written += tile_.size();
    }
    if (listed_ && next_ < entries.size()) return true;
    response.Write(kTail);
    return false;
  }

 private:
  static constexpr size_t kBatchBytes = 16 * 1024;  // about what one send takes

  Directory directory_;
  int fd_ = -1;
  EntryNames names_;
  bool listed_ = false;  // opened, read whole and searchable
  size_t next_ = 0;
  TokenWriter tokens_;
  const std::set<std::string>& excluded_;
  std::string lower_;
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

  // The sorted names stay until the client has read the page; the server counts them as they
  // are read, so that clients that stall on such pages make room for this one.
  auto tiles = std::make_shared<EntryTiles>(path, relative, ExcludeComponents,
                                            [&response](uint64_t bytes) { response.Hold(bytes); });
  response.Hold(tiles->held());
  response.Stream([tiles](http::ResponseWriter& writer) { return tiles->WriteSome(writer); });
}

}  // namespace ostrel
