// SPDX-License-Identifier: GPL-3.0-or-later
// Command-line option parser: typed options with defaults and usage texts, and the usage listing.
// Options are written -name value, -name=value, --name value or --name=value; parsing stops at the
// first argument that is not an option, or after "--". A FlagSet is used by one thread.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace base {

class FlagSet {
 public:
  // program is the invocation name shown in "Usage of %s:".
  explicit FlagSet(std::string program);
  ~FlagSet();  // defined where Flag is complete

  // Define an option; the returned pointer stays valid for the life of the FlagSet and holds the
  // default until Parse sets it.
  std::string* String(const std::string& name, std::string default_value, std::string usage);
  int64_t* Int(const std::string& name, int64_t default_value, std::string usage);

  enum class Outcome { kParsed, kHelp, kError };

  // Parses the arguments after the program name. On kHelp the usage listing, and on kError the
  // message, a line feed and the usage listing, have been written to `report`.
  Outcome Parse(const std::vector<std::string>& args, std::string* report);

  // Parse, and on any outcome but kParsed write the report to standard error and exit with
  // status 2.
  void ParseOrExit(int argc, char** argv);

  // The arguments left after the options.
  const std::vector<std::string>& Args() const { return rest_; }

  // "Usage of %s:\n" followed by one entry per option in alphabetical order.
  std::string Usage() const;

 private:
  struct Flag;
  std::string program_;
  std::map<std::string, std::unique_ptr<Flag>> flags_;  // ordered by name, as the listing needs
  std::vector<std::string> rest_;
};

}  // namespace base
