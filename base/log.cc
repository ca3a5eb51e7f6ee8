// SPDX-License-Identifier: GPL-3.0-or-later
#include "base/log.h"

#include <unistd.h>

#include <ctime>
#include <string>

#include "base/mutex.h"
#include "base/write.h"

namespace base {

namespace {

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

}  // namespace base
