// SPDX-License-Identifier: GPL-3.0-or-later
#include "base/error.h"

#include <cctype>
#include <cstring>
#include <new>

namespace base {

Error::Error(std::string message)
    : message_(std::make_shared<const std::string>(std::move(message))) {}

namespace {

// Made before main, while memory is there, so that running out of it can still be reported.
const Error kOutOfMemory("out of memory");

}  // namespace

Error CurrentExceptionError() noexcept {
  try {
    throw;
  } catch (const std::bad_alloc&) {
    return kOutOfMemory;
  } catch (const std::exception& exception) {
    try {
      std::string_view what = exception.what();
      return Error(std::string(what.substr(0, what.find('\n'))));
    } catch (...) {
      return kOutOfMemory;
    }
  } catch (...) {
    try {
      return Error("unknown exception");
    } catch (...) {
      return kOutOfMemory;
    }
  }
}

std::string ErrnoText(int errnum) {
  char buffer[256];
  // GNU strerror_r returns a pointer that may or may not be the buffer.
  std::string text = strerror_r(errnum, buffer, sizeof buffer);
  if (!text.empty()) text[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(text[0])));
  return text;
}

Error PathError(std::string_view operation, std::string_view path, int errnum) {
  std::string message;
  message.append(operation).append(" ").append(path).append(": ").append(ErrnoText(errnum));
  return Error(std::move(message));
}

Error SystemError(std::string_view operation, int errnum) {
  std::string message;
  message.append(operation).append(": ").append(ErrnoText(errnum));
  return Error(std::move(message));
}

}  // namespace base
