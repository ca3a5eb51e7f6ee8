// SPDX-License-Identifier: GPL-3.0-or-later
// Error values and results shared by every subsystem.
// An Error is an immutable, shared message; copies compare equal only when they come from the same
// creation, so named errors (ErrUnsupportedFiletype and the like) are compared by identity.
// Errors and results are safe to share and copy between threads.
//
// Exceptions: no exception crosses a module boundary. Inside, the standard library may still
// throw (std::bad_alloc above all, when memory runs out in the middle of a render); each entry
// point that may meet one runs its body through Guard, which turns it into an ordinary Error with
// a one-line message, so that an allocation failure is that call's failure and nothing more.
#pragma once

#include <exception>
#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

namespace base {

class Error {
 public:
  // Makes a new, distinct error carrying a one-line message.
  explicit Error(std::string message);

  const std::string& message() const { return *message_; }

  // Identity: true only for copies of one created error.
  friend bool operator==(const Error& a, const Error& b) { return a.message_ == b.message_; }

 private:
  std::shared_ptr<const std::string> message_;
};

// An operation's value or its error, exactly one present. It may not be ignored: a caller that
// drops one drops a failure unseen.
template <typename T>
class [[nodiscard]] Result : public std::expected<T, Error> {
 public:
  using std::expected<T, Error>::expected;
  // Code that spells the plain std::expected still converts.
  Result(std::expected<T, Error> other) : std::expected<T, Error>(std::move(other)) {}
};

// The result of an operation that yields nothing but may fail.
using Status = Result<void>;

// The one way to fail: return Fail("reason") or Fail(error) from an operation.
inline std::unexpected<Error> Fail(std::string message) {
  return std::unexpected(Error(std::move(message)));
}
inline std::unexpected<Error> Fail(const Error& error) { return std::unexpected(error); }

// The system's reason for an errno value, in lower case: "no such file or directory".
std::string ErrnoText(int errnum);

// An operating-system failure on a path: "open /srv/a.jpg: no such file or directory".
Error PathError(std::string_view operation, std::string_view path, int errnum);

// An operating-system failure without a path: "pipe: too many open files".
Error SystemError(std::string_view operation, int errnum);

// The exception in flight, called inside a catch block: "out of memory" for std::bad_alloc, the
// first line of what() for another std::exception, "unknown exception" for anything else. Never
// throws; when even the message cannot be made, it is the out-of-memory error made at start-up.
Error CurrentExceptionError() noexcept;

// Runs `body` (returning a Result) and gives back its result, or the error of an exception that
// escaped it.
template <typename Body>
auto Guard(Body&& body) noexcept -> decltype(body()) {
  try {
    return body();
  } catch (...) {
    return Fail(CurrentExceptionError());
  }
}

}  // namespace base
