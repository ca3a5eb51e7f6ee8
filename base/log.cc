// SPDX-License-Identifier: GPL-3.0-or-later
#include "base/log.h"

#include <unistd.h>

#include <algorithm>
#include <ctime>
#include <string>

#include "base/controls.h"
#include "base/mutex.h"
#include "base/write.h"

namespace base {

namespace {

// What a cut text keeps of its escaped form: most of its start, and its end, where an error
// says why it failed.
constexpr size_t kShownTail = 1024;
constexpr size_t kShownHead = kShownAtMost - kShownTail;
// Raw bytes taken beyond each end that is kept, so that the characters kept there are whole.
constexpr size_t kSlack = 4;

bool IsContinuation(char byte) { return (static_cast<unsigned char>(byte) & 0xc0) == 0x80; }

// Where the escape ("\xHH") that covers `at` in escaped text begins, or `at` when none does.
size_t EscapeStart(std::string_view shown, size_t at) {
  for (size_t back = 1; back <= 3 && back <= at; back++) {
    if (shown[at - back] == '\\' && shown[at - back + 1] == 'x') return at - back;
  }
  return at;
}

// The first `size` characters of escaped text, short of an escape or a character they would cut.
std::string_view ShownHead(std::string_view shown, size_t size) {
  size_t end = EscapeStart(shown, size);
  for (int i = 0; i < 3 && end > 0 && IsContinuation(shown[end]); i++) end--;
  return shown.substr(0, end);
}

// The last `size` characters of escaped text, short of an escape or a character they would cut.
std::string_view ShownTail(std::string_view shown, size_t size) {
  size_t begin = shown.size() - size;
  if (const size_t escape = EscapeStart(shown, begin); escape < begin) begin = escape + 4;
  for (int i = 0; i < 3 && begin < shown.size() && IsContinuation(shown[begin]); i++) begin++;
  return shown.substr(begin);
}

// "YYYY/MM/DD HH:MM:SS " of the current local time.
std::string TimestampPrefix() {
  const time_t now = time(nullptr);
  struct tm local = {};
  localtime_r(&now, &local);
  char buffer[64];
  const size_t length = strftime(buffer, sizeof buffer, "%Y/%m/%d %H:%M:%S ", &local);
  return std::string(buffer, length);
}

// Serialises entries: a pipe or terminal may take a long entry in several writes.
Mutex& WriteMutex() {
  static Mutex mutex;
  return mutex;
}

}  // namespace

void Log(std::string_view message) {
  std::string entry = TimestampPrefix();
  entry.append(message);
  if (entry.back() != '\n') entry += '\n';  // an empty message still ends its line

  MutexLock lock(WriteMutex());
  WriteAll(STDERR_FILENO, entry);  // a failure leaves nowhere to report to
}

std::string ForLog(std::string_view text) {
  if (text.size() <= kShownAtMost) {
    std::string shown = EscapeControls(text);
    if (shown.size() <= kShownAtMost) return shown;
  }
  // Each end is escaped from a slice a little longer than what is kept of it (or the whole
  // text, which then shows longer than both ends together): escaping never shortens, so each
  // escaped slice is longer than what is kept of it.
  const std::string head = EscapeControls(text.substr(0, kShownHead + kSlack));
  const std::string tail =
      EscapeControls(text.substr(text.size() - std::min(text.size(), kShownTail + kSlack)));
  std::string out(ShownHead(head, kShownHead));
  out += "... (" + std::to_string(text.size()) + " bytes, cut) ...";
  out += ShownTail(tail, kShownTail);
  return out;
}

}  // namespace base
