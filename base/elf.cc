// SPDX-License-Identifier: GPL-3.0-or-later
#include "base/elf.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <functional>
#include <optional>

#include "base/eintr.h"

namespace base {

namespace {

// Reads exactly `size` bytes at `offset`; false when the file is shorter.
using ReadAt = std::function<bool(uint64_t offset, size_t size, std::string& out)>;

constexpr uint32_t kLoad = 1;  // PT_LOAD
constexpr uint32_t kDynamic = 2;
constexpr uint32_t kInterp = 3;
constexpr int64_t kNeeded = 1;  // DT_NEEDED
constexpr int64_t kStringTable = 5;
constexpr int64_t kStringTableSize = 10;
constexpr int64_t kRpath = 15;
constexpr int64_t kRunpath = 29;

// Far beyond what any real file holds; they bound what a hostile one makes us read.
constexpr uint64_t kMaxDynamicBytes = 1 << 20;
// Also the upper bound on the size of one program header, so that the table stays within 65534 *
// 4096 bytes.
constexpr size_t kMaxString = 4096;
constexpr size_t kMaxNeeded = 1024;

// Returned when the first 16 bytes cannot be read or do not begin with the magic number; once the
// magic has matched, broken structure gives kMalformed instead.
const Error kNotElf("not an ELF file");
const Error kMalformed("malformed ELF file");

// The program header fields that Parse needs, widened to 64 bits so that the code after the table
// is read is the same for both classes.
struct Segment {
  uint32_t type;
  uint64_t offset, vaddr, filesz;
};

// Fixed-width fields of the file's byte order and class.
struct Layout {
  bool big_endian;
  bool wide;  // 64-bit

  // Folds the bytes in from the most significant down. With width 2, the little-endian bytes 34 12
  // are taken as 12, then 34, giving 0x1234. The caller must have made sure that at + width lies
  // within bytes.
  uint64_t Field(std::string_view bytes, size_t at, size_t width) const {
    uint64_t value = 0;
    for (size_t i = 0; i < width; i++) {
      const auto byte = static_cast<uint8_t>(bytes[big_endian ? at + i : at + width - 1 - i]);
      value = value << 8 | byte;
    }
    return value;
  }
  // An address or offset: 8 bytes wide in 64-bit files, 4 in 32-bit ones.
  uint64_t Word(std::string_view bytes, size_t at) const { return Field(bytes, at, wide ? 8 : 4); }
};

// Empty elements are dropped: "/a::/b:" gives "/a" and "/b", and an empty list gives nothing.
std::vector<std::string> SplitFolders(std::string_view list) {
  std::vector<std::string> folders;
  size_t start = 0;
  while (start <= list.size()) {
    size_t end = list.find(':', start);
    if (end == std::string_view::npos) end = list.size();
    if (end > start) folders.emplace_back(list.substr(start, end - start));
    start = end + 1;
  }
  return folders;
}

// The file offset of the address `vaddr` through the loadable segments; none when no segment
// holds it in the file.
std::optional<uint64_t> FileOffset(const std::vector<Segment>& segments, uint64_t vaddr) {
  for (const Segment& s : segments) {
    // Comparing the difference avoids a sum that could wrap. A segment at address 0x401000 with
    // file offset 0x1000 puts 0x401020 at 0x1020. The size in the file counts, so an address in a
    // zero-filled tail finds nothing.
    if (s.type == kLoad && vaddr >= s.vaddr && vaddr - s.vaddr < s.filesz) {
      return s.offset + (vaddr - s.vaddr);
    }
  }
  return std::nullopt;
}

// The text at `at` of the string table [table, table + size) of a file of `file_size` bytes, up
// to its terminating zero, which must lie within the table and the file.
Result<std::string> TableString(const ReadAt& read, uint64_t file_size, uint64_t table,
                                uint64_t size, uint64_t at) {
  // The order matters: the table must start within the file before file_size - table can be taken
  // without wrapping. Past this line both differences below are at least 1.
  if (at >= size || table > file_size || at >= file_size - table) return Fail(kMalformed);
  // Caps the read at kMaxString, the zero included, so a text of 4096 bytes or more is refused as
  // malformed.
  const uint64_t length = std::min({size - at, file_size - table - at, uint64_t{kMaxString}});
  std::string text;
  if (!read(table + at, static_cast<size_t>(length), text)) return Fail(kMalformed);
  const size_t end = text.find('\0');
  if (end == std::string::npos) return Fail(kMalformed);
  text.resize(end);
  return text;
}

Result<ElfLinking> Parse(const ReadAt& read_file, uint64_t file_size) {
  // Every read alike from a file and from memory: nothing is always there, nothing is read past
  // the end, and a failed read leaves no bytes behind.
  const ReadAt read = [&](uint64_t offset, size_t size, std::string& out) {
    out.clear();
    if (size == 0) return true;
    // Written as a subtraction because offset comes from the file, and offset + size could wrap to
    // a small number.
    if (offset > file_size || size > file_size - offset) return false;
    if (read_file(offset, size, out)) return true;
    out.clear();
    return false;
  };
  std::string header;
  // The literal is in two pieces because "\x7fE" would be read as one longer hex escape.
  if (!read(0, 16, header) || header.compare(0, 4,
                                             "\x7f"
                                             "ELF") != 0)
    return Fail(kNotElf);
  // Byte 4 is the class (1 for 32-bit, 2 for 64-bit), byte 5 the byte order (1 for little-endian,
  // 2 for big-endian).
  if ((header[4] != 1 && header[4] != 2) || (header[5] != 1 && header[5] != 2)) {
    return Fail("unsupported ELF class or byte order");
  }
  const Layout layout{header[5] == 2, header[4] == 2};
  if (!read(0, layout.wide ? 64 : 52, header)) return Fail(kMalformed);
  const uint64_t phoff = layout.Word(header, layout.wide ? 32 : 28);
  const uint64_t phentsize = layout.Field(header, layout.wide ? 54 : 42, 2);
  const uint64_t phnum = layout.Field(header, layout.wide ? 56 : 44, 2);
  const uint64_t entry_size = layout.wide ? 56 : 32;
  // This value marks a count too large for the 16-bit field, which is then stored in a section
  // header.
  if (phnum == 0xffff) return Fail("unsupported ELF file: too many program headers");
  // Entries may be larger than the known fields, hence the stride of phentsize below. Smaller ones
  // would let Field read past the end of the table.
  if (phnum > 0 && (phentsize < entry_size || phentsize > kMaxString)) return Fail(kMalformed);

  std::string table;
  if (!read(phoff, static_cast<size_t>(phnum * phentsize), table)) return Fail(kMalformed);
  std::vector<Segment> segments;
  for (uint64_t i = 0; i < phnum; i++) {
    const size_t at = static_cast<size_t>(i * phentsize);
    // The two classes order their fields differently: 64-bit entries have the flags right after
    // the type, which moves the offset to byte 8 instead of 4.
    segments.push_back(
        layout.wide
            ? Segment{static_cast<uint32_t>(layout.Field(table, at, 4)), layout.Word(table, at + 8),
                      layout.Word(table, at + 16), layout.Word(table, at + 32)}
            : Segment{static_cast<uint32_t>(layout.Field(table, at, 4)), layout.Word(table, at + 4),
                      layout.Word(table, at + 8), layout.Word(table, at + 16)});
  }

  ElfLinking linking;
  for (const Segment& s : segments) {
    if (s.type == kInterp) {
      // The segment holds just the path, so it is treated as a string table of its own, read from
      // position 0.
      Result<std::string> interpreter = TableString(read, file_size, s.offset, s.filesz, 0);
      if (!interpreter) return Fail(interpreter.error());
      linking.interpreter = std::move(*interpreter);
    }
  }
  const Segment* dynamic = nullptr;
  for (const Segment& s : segments) {
    if (s.type == kDynamic) dynamic = &s;
  }
  if (dynamic == nullptr) return linking;  // linked statically
  if (dynamic->filesz > kMaxDynamicBytes) return Fail(kMalformed);
  std::string entries;
  if (!read(dynamic->offset, static_cast<size_t>(dynamic->filesz), entries)) {
    return Fail(kMalformed);
  }
  const size_t width = layout.wide ? 8 : 4;
  std::vector<std::pair<int64_t, uint64_t>> tags;
  std::optional<uint64_t> strtab, strsz;
  // Stops at a zero tag or where no whole entry is left; a partial entry at the end is ignored.
  for (size_t at = 0; at + 2 * width <= entries.size(); at += 2 * width) {
    const auto tag = static_cast<int64_t>(layout.Field(entries, at, width));
    const uint64_t value = layout.Field(entries, at + width, width);
    if (tag == 0) break;  // DT_NULL
    if (tag == kStringTable) strtab = value;
    if (tag == kStringTableSize) strsz = value;
    // Only noted here, since the entries giving the string table may come after those that refer
    // to it.
    if (tag == kNeeded || tag == kRpath || tag == kRunpath) tags.emplace_back(tag, value);
  }
  // With no names to look up, a missing string table is no error.
  if (tags.empty()) return linking;
  if (!strtab || !strsz || tags.size() > kMaxNeeded) return Fail(kMalformed);
  // The dynamic section gives the table's address in memory, while TableString needs its place in
  // the file.
  const std::optional<uint64_t> strings = FileOffset(segments, *strtab);
  if (!strings) return Fail(kMalformed);
  for (const auto& [tag, value] : tags) {
    Result<std::string> text = TableString(read, file_size, *strings, *strsz, value);
    if (!text) return Fail(text.error());
    if (tag == kNeeded) linking.needed.push_back(std::move(*text));
    std::vector<std::string>& folders = tag == kRunpath ? linking.runpath : linking.rpath;
    // For a needed library the text has been moved from above, so it must not be split here.
    if (tag != kNeeded) {
      for (std::string& folder : SplitFolders(*text)) folders.push_back(std::move(folder));
    }
  }
  return linking;
}

}  // namespace

// Reads with pread, so the descriptor's own position stays where it was, and leaves fd open.
Result<ElfLinking> ReadElfLinking(int fd) {
  struct stat info{};
  if (fstat(fd, &info) != 0) return Fail(SystemError("fstat", errno));
  return Parse(
      [fd](uint64_t offset, size_t size, std::string& out) {
        out.resize(size);
        size_t done = 0;
        while (done < size) {
          const ssize_t got = RetryOnEintr([&] {
            return pread(fd, out.data() + done, size - done, static_cast<off_t>(offset + done));
          });
          // Zero means the file ended early, for example because it shrank after fstat; Parse then
          // fails.
          if (got <= 0) return false;
          done += static_cast<size_t>(got);
        }
        return true;
      },
      static_cast<uint64_t>(info.st_size));
}

Result<ElfLinking> ParseElfLinking(std::string_view image) {
  return Parse(
      [image](uint64_t offset, size_t size, std::string& out) {
        // substr would throw for an offset past the end; the range check in Parse comes first.
        out.assign(image.substr(static_cast<size_t>(offset), size));
        return true;
      },
      image.size());
}

}  // namespace base
