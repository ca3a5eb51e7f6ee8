// SPDX-License-Identifier: GPL-3.0-or-later
#include "base/options.h"

#include <unistd.h>

#include <cstdlib>
#include <optional>
#include <string_view>
#include <utility>

#include "base/quote.h"
#include "base/write.h"

namespace base {

// Keeps a table of named options, each with its kind, default text and current value, and fills
// the values from command-line arguments. String and Int enter options in the table and hand out
// pointers into the entries, so they must run before Parse, which writes to those same entries and
// leaves the unconsumed arguments in rest_. Integer values go through ParseInt64, which strips the
// sign and leaves the digits to ParseMagnitude. Usage walks the same table, and Parse puts its
// text in the report for help and for errors.
struct FlagSet::Flag {
  enum class Kind { kString, kInt };
  Kind kind = Kind::kString;
  std::string string_value;
  int64_t int_value = 0;
  std::string default_text;  // as the listing shows it; empty or "0" means no default shown
  std::string usage;
};

namespace {

enum class IntError { kNone, kSyntax, kRange };

char LowerAscii(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

// Underscores may only separate digits, or follow a base prefix; checked on the text after the
// sign was taken off, as the digit loop ignores them.
bool UnderscoresWellPlaced(std::string_view s) {
  char saw = '^';  // ^ start, 0 digit or prefix, _ underscore, ! anything else
  size_t i = 0;
  bool hex = false;
  if (s.size() >= 2 && s[0] == '0') {
    const char marker = LowerAscii(s[1]);
    if (marker == 'b' || marker == 'o' || marker == 'x') {
      i = 2;
      saw = '0';
      hex = marker == 'x';
    }
  }
  for (; i < s.size(); i++) {
    const char c = s[i];
    if ((c >= '0' && c <= '9') || (hex && LowerAscii(c) >= 'a' && LowerAscii(c) <= 'f')) {
      saw = '0';
      continue;
    }
    // An underscore needs a digit or the prefix right before it: "0x_1f" passes, while "_1" and
    // "1__0" fail here and "1_" fails at the final return.
    if (c == '_') {
      if (saw != '0') return false;
      saw = '_';
      continue;
    }
    if (saw == '_') return false;
    saw = '!';
  }
  return saw != '_';
}

// An unsigned 64-bit magnitude with base detection (0x, 0o, 0b, leading 0, else decimal).
IntError ParseMagnitude(std::string_view s, uint64_t* out) {
  if (s.empty()) return IntError::kSyntax;
  const std::string_view whole = s;
  unsigned base = 10;
  if (s[0] == '0') {
    // A marker counts only with at least one character after it. "0x" alone is therefore read as
    // octal, and its "x" is rejected as a digit.
    const char marker = s.size() >= 3 ? LowerAscii(s[1]) : '\0';
    if (marker == 'b') {
      base = 2;
      s.remove_prefix(2);
    } else if (marker == 'o') {
      base = 8;
      s.remove_prefix(2);
    } else if (marker == 'x') {
      base = 16;
      s.remove_prefix(2);
    } else {
      base = 8;
      // Only the leading zero goes, so "017" yields 15, and "0" leaves no digits and yields 0.
      s.remove_prefix(1);
    }
  }
  const uint64_t max = UINT64_MAX;
  const uint64_t cutoff = max / base + 1;  // the first n for which n * base overflows
  uint64_t n = 0;
  bool underscores = false;
  for (const char c : s) {
    unsigned digit;
    if (c == '_') {
      underscores = true;
      continue;
    } else if (c >= '0' && c <= '9') {
      digit = static_cast<unsigned>(c - '0');
    } else if (LowerAscii(c) >= 'a' && LowerAscii(c) <= 'z') {
      digit = static_cast<unsigned>(LowerAscii(c) - 'a' + 10);
    } else {
      return IntError::kSyntax;
    }
    if (digit >= base) return IntError::kSyntax;
    // For base 10 the cutoff is 1844674407370955162. One less still multiplies without wrapping,
    // to 18446744073709551610, and the check after the addition then accepts a digit up to 5. An
    // overflow returns at once, so characters after it are not examined.
    if (n >= cutoff) return IntError::kRange;
    n *= base;
    const uint64_t next = n + digit;
    if (next < n) return IntError::kRange;
    n = next;
  }
  // Takes the text with its prefix still on, since an underscore may directly follow the prefix.
  if (underscores && !UnderscoresWellPlaced(whole)) return IntError::kSyntax;
  *out = n;
  return IntError::kNone;
}

// A signed 64-bit integer with an optional sign before the base detection.
IntError ParseInt64(std::string_view s, int64_t* out) {
  if (s.empty()) return IntError::kSyntax;
  bool negative = false;
  if (s[0] == '+') {
    s.remove_prefix(1);
  } else if (s[0] == '-') {
    negative = true;
    s.remove_prefix(1);
  }
  uint64_t magnitude = 0;
  const IntError error = ParseMagnitude(s, &magnitude);
  if (error != IntError::kNone) return error;
  // The negative side reaches one further than the positive: 9223372036854775808 is out of range,
  // but with a minus sign it is the smallest int64_t. Negating in unsigned arithmetic avoids the
  // signed overflow that value would cause.
  const uint64_t limit = uint64_t{1} << 63;
  if (!negative && magnitude >= limit) return IntError::kRange;
  if (negative && magnitude > limit) return IntError::kRange;
  *out = negative ? static_cast<int64_t>(0 - magnitude) : static_cast<int64_t>(magnitude);
  return IntError::kNone;
}

}  // namespace

FlagSet::FlagSet(std::string program) : program_(std::move(program)) {}

FlagSet::~FlagSet() = default;

std::string* FlagSet::String(const std::string& name, std::string default_value,
                             std::string usage) {
  // Defining a name again reuses its Flag, so a pointer handed out earlier still points to live
  // storage.
  std::unique_ptr<Flag>& flag = flags_[name];
  if (!flag) flag = std::make_unique<Flag>();
  flag->kind = Flag::Kind::kString;
  // Copied before the next line moves the default away.
  flag->default_text = default_value;
  flag->string_value = std::move(default_value);
  flag->usage = std::move(usage);
  return &flag->string_value;
}

int64_t* FlagSet::Int(const std::string& name, int64_t default_value, std::string usage) {
  std::unique_ptr<Flag>& flag = flags_[name];
  if (!flag) flag = std::make_unique<Flag>();
  flag->kind = Flag::Kind::kInt;
  flag->default_text = std::to_string(default_value);
  flag->int_value = default_value;
  flag->usage = std::move(usage);
  return &flag->int_value;
}

// Values are stored as the arguments are read, so options before a failing one keep their new
// values, and a repeated option ends with its last value. On help or error rest_ stays empty.
FlagSet::Outcome FlagSet::Parse(const std::vector<std::string>& args, std::string* report) {
  rest_.clear();
  report->clear();
  const auto fail = [&](std::string message) {
    *report = std::move(message) + "\n" + Usage();
    return Outcome::kError;
  };
  size_t next = 0;
  while (next < args.size()) {
    const std::string& arg = args[next];
    // A lone "-" is an ordinary argument, so it ends the options and stays in rest_.
    if (arg.size() < 2 || arg[0] != '-') break;
    size_t dashes = 1;
    if (arg[1] == '-') {
      dashes = 2;
      if (arg.size() == 2) {  // "--" ends the options and is consumed
        next++;
        break;
      }
    }
    std::string name = arg.substr(dashes);
    if (name.empty() || name[0] == '-' || name[0] == '=') return fail("bad flag syntax: " + arg);
    next++;

    std::optional<std::string> value;
    // Splits at the first "=", so "-a=b=c" gives the value "b=c". "-a=" gives an empty value that
    // is still present, so the next argument is not consumed.
    if (const size_t equals = name.find('='); equals != std::string::npos) {
      value = name.substr(equals + 1);
      name.resize(equals);
    }
    const auto found = flags_.find(name);
    // The help names are tried only after the lookup fails, so a program can define its own "h" or
    // "help".
    if (found == flags_.end()) {
      if (name == "h" || name == "help") {
        *report = Usage();
        return Outcome::kHelp;
      }
      return fail("flag provided but not defined: -" + name);
    }
    if (!value) {
      if (next == args.size()) return fail("flag needs an argument: -" + name);
      value = args[next++];  // taken whatever it looks like, "-5" included
    }
    Flag& flag = *found->second;
    if (flag.kind == Flag::Kind::kString) {
      flag.string_value = *value;
      continue;
    }
    // Parsed into a local, so a bad number leaves the option's value as it was.
    int64_t parsed = 0;
    const IntError error = ParseInt64(*value, &parsed);
    if (error != IntError::kNone) {
      const char* reason = error == IntError::kRange ? "value out of range" : "parse error";
      return fail("invalid value " + Quote(*value) + " for flag -" + name + ": " + reason);
    }
    flag.int_value = parsed;
  }
  rest_.assign(args.begin() + static_cast<std::ptrdiff_t>(next), args.end());
  return Outcome::kParsed;
}

void FlagSet::ParseOrExit(int argc, char** argv) {
  // Must come before Parse, whose report already prints program_.
  if (argc > 0) program_ = argv[0];
  std::vector<std::string> args;
  for (int i = 1; i < argc; i++) args.emplace_back(argv[i]);
  std::string report;
  if (Parse(args, &report) == Outcome::kParsed) return;
  WriteAll(STDERR_FILENO, report);
  std::exit(2);
}

std::string FlagSet::Usage() const {
  std::string out = "Usage of " + program_ + ":\n";
  for (const auto& [name, flag] : flags_) {
    const bool is_string = flag->kind == Flag::Kind::kString;
    out += "  -" + name + (is_string ? " string" : " int") + "\n    \t";
    // A usage text of several lines keeps its continuation lines indented.
    for (const char c : flag->usage) {
      if (c == '\n') {
        out += "\n    \t";
      } else {
        out += c;
      }
    }
    // Only an integer hides a "0" default; a string option whose default is "0" is listed with
    // (default "0").
    if (is_string && !flag->default_text.empty()) {
      out += " (default " + Quote(flag->default_text) + ")";
    } else if (!is_string && flag->default_text != "0") {
      out += " (default " + flag->default_text + ")";
    }
    out += "\n";
  }
  return out;
}

}  // namespace base
