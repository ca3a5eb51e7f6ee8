// SPDX-License-Identifier: GPL-3.0-or-later
// The option parser: value forms, where parsing stops, integer bases and every message the user
// can see, checked against the options ostrel defines.
#include "base/options.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/support/paramname.h"

namespace base {
namespace {

// Drives FlagSet with one fixed set of three options and compares values, leftover arguments and
// reports in full. Each test builds its own OstrelFlags, parses a list of arguments, and reads the
// results through the pointers that registration returned. The tables cover accepted forms,
// integer spellings and errors; the last tests run ParseOrExit in a child process, since it may
// end the process. This listing is shared by the usage, error and help tests, so a change to an
// option's name, default or description must be made here too.
constexpr char kOstrelUsage[] =
    "Usage of ostrel:\n"
    "  -Basedir string\n"
    "    \tDirectory to serve\n"
    "  -CacheSize int\n"
    "    \tNumber of thumbnails to cache in memory (default 100)\n"
    "  -Listen string\n"
    "    \tAddress:port (default \"127.0.0.1:8090\")\n";

// Members are initialised in the order they are declared, so flags must stay first: the others
// register themselves on it. They are registered as Basedir, Listen, CacheSize, which differs from
// the alphabetical listing, so the usage test would notice a listing in registration order.
struct OstrelFlags {
  FlagSet flags{"ostrel"};
  std::string* basedir = flags.String("Basedir", "", "Directory to serve");
  std::string* listen = flags.String("Listen", "127.0.0.1:8090", "Address:port");
  int64_t* cache_size = flags.Int("CacheSize", 100, "Number of thumbnails to cache in memory");
};

TEST(FlagSetTest, UsageListsOptionsAlphabeticallyWithDefaults) {
  OstrelFlags o;
  EXPECT_EQ(o.flags.Usage(), kOstrelUsage);
}

TEST(FlagSetTest, DefaultsHoldUntilParsed) {
  OstrelFlags o;
  std::string report;
  ASSERT_EQ(o.flags.Parse({}, &report), FlagSet::Outcome::kParsed);
  EXPECT_EQ(*o.basedir, "");
  EXPECT_EQ(*o.listen, "127.0.0.1:8090");
  EXPECT_EQ(*o.cache_size, 100);
  EXPECT_TRUE(o.flags.Args().empty());
  EXPECT_EQ(report, "");
}

// A case states all three values and the leftover arguments, not just what it sets, so an option
// that disturbs another one shows up as well.
struct ParsedCase {
  std::vector<std::string> args;
  std::string basedir;
  std::string listen;
  int64_t cache_size;
  std::vector<std::string> rest;
};

class FlagSetParsedTest : public testing::TestWithParam<ParsedCase> {};

TEST_P(FlagSetParsedTest, SetsValuesAndStopsWhereOptionsEnd) {
  const ParsedCase& c = GetParam();
  OstrelFlags o;
  std::string report;
  ASSERT_EQ(o.flags.Parse(c.args, &report), FlagSet::Outcome::kParsed) << report;
  EXPECT_EQ(*o.basedir, c.basedir);
  EXPECT_EQ(*o.listen, c.listen);
  EXPECT_EQ(*o.cache_size, c.cache_size);
  EXPECT_EQ(o.flags.Args(), c.rest);
}

const char kListen[] = "127.0.0.1:8090";

// The name ends at the first "=", so "-Basedir=a=b" gives "a=b". The two stops differ in what they
// leave behind: a lone "-" stays in the leftover arguments, while the first "--" is consumed. In
// the case with two of them, the second "--" is therefore left over.
INSTANTIATE_TEST_SUITE_P(
    Forms, FlagSetParsedTest,
    testing::Values(ParsedCase{{"-Basedir", "/srv"}, "/srv", kListen, 100, {}},
                    ParsedCase{{"-Basedir=/srv"}, "/srv", kListen, 100, {}},
                    ParsedCase{{"--Basedir", "/srv"}, "/srv", kListen, 100, {}},
                    ParsedCase{{"--Basedir=/srv"}, "/srv", kListen, 100, {}},
                    ParsedCase{{"-Listen="}, "", "", 100, {}},
                    ParsedCase{{"-Basedir=a=b"}, "a=b", kListen, 100, {}},
                    // The next argument is the value whatever it looks like.
                    ParsedCase{{"-Basedir", "-Listen"}, "-Listen", kListen, 100, {}},
                    ParsedCase{{"-CacheSize", "-5"}, "", kListen, -5, {}},
                    // A later option overrides an earlier one.
                    ParsedCase{{"-CacheSize=1", "-CacheSize", "2"}, "", kListen, 2, {}},
                    // Parsing stops at the first non-option, at a lone "-", and after "--".
                    ParsedCase{{"x", "-CacheSize=1"}, "", kListen, 100, {"x", "-CacheSize=1"}},
                    ParsedCase{{"-CacheSize=1", "x", "y"}, "", kListen, 1, {"x", "y"}},
                    ParsedCase{{"-", "-CacheSize=1"}, "", kListen, 100, {"-", "-CacheSize=1"}},
                    ParsedCase{{"--", "-CacheSize=1"}, "", kListen, 100, {"-CacheSize=1"}},
                    ParsedCase{{"-CacheSize=1", "--", "--"}, "", kListen, 1, {"--"}},
                    ParsedCase{{""}, "", kListen, 100, {""}}),
    testsupport::NameBy<&ParsedCase::args>());

struct IntCase {
  std::string text;
  int64_t value;
};

class FlagSetIntTest : public testing::TestWithParam<IntCase> {};

TEST_P(FlagSetIntTest, DetectsTheBase) {
  OstrelFlags o;
  std::string report;
  // The text is joined on with "=", so a sign in it belongs to the value: "-0x10" arrives as
  // "-CacheSize=-0x10" and gives -16.
  ASSERT_EQ(o.flags.Parse({"-CacheSize=" + GetParam().text}, &report), FlagSet::Outcome::kParsed)
      << report;
  EXPECT_EQ(*o.cache_size, GetParam().value);
}

// A leading 0 alone means octal, so "010" is 8, just as "0o17" is 1 * 8 + 7 = 15. An underscore
// may stand between digits or right after a prefix, as in "0x_1F". The smallest value has a
// magnitude one above INT64_MAX, so a parser that reads the digits into an int64_t before applying
// the sign would refuse it.
INSTANTIATE_TEST_SUITE_P(
    Bases, FlagSetIntTest,
    testing::Values(IntCase{"0", 0}, IntCase{"42", 42}, IntCase{"+42", 42}, IntCase{"-42", -42},
                    IntCase{"0x20", 32}, IntCase{"0X1f", 31}, IntCase{"-0x10", -16},
                    IntCase{"010", 8}, IntCase{"0o17", 15}, IntCase{"0O17", 15},
                    IntCase{"0b101", 5}, IntCase{"0B11", 3}, IntCase{"00", 0},
                    IntCase{"1_000", 1000}, IntCase{"0x_1F", 31}, IntCase{"0_7", 7},
                    IntCase{"9223372036854775807", INT64_MAX},
                    IntCase{"-9223372036854775808", INT64_MIN},
                    IntCase{"0x7fffffffffffffff", INT64_MAX}),
    testsupport::NameBy<&IntCase::text>());

struct ErrorCase {
  std::vector<std::string> args;
  std::string message;  // the first line of the report
};

class FlagSetErrorTest : public testing::TestWithParam<ErrorCase> {};

// Comparing the whole report also proves that nothing else is written: the message, one line feed,
// then the listing.
TEST_P(FlagSetErrorTest, ReportsTheMessageAndTheListing) {
  OstrelFlags o;
  std::string report;
  EXPECT_EQ(o.flags.Parse(GetParam().args, &report), FlagSet::Outcome::kError);
  EXPECT_EQ(report, GetParam().message + "\n" + kOstrelUsage);
}

// Messages show the name with one dash however it was typed, and without its value when the option
// is unknown. Names are case-sensitive, so "basedir" is not found. "08" fails because the leading
// 0 selects octal, which has no digit 8. "0x10000000000000000" is 2^64, too large even for 64
// unsigned bits. A refused value is quoted with its tab escaped, which keeps the message on one
// line.
INSTANTIATE_TEST_SUITE_P(
    Messages, FlagSetErrorTest,
    testing::Values(
        ErrorCase{{"-Nope"}, "flag provided but not defined: -Nope"},
        ErrorCase{{"--basedir=x"}, "flag provided but not defined: -basedir"},
        ErrorCase{{"-Basedir"}, "flag needs an argument: -Basedir"},
        ErrorCase{{"-CacheSize=1", "--CacheSize"}, "flag needs an argument: -CacheSize"},
        ErrorCase{{"---Basedir=x"}, "bad flag syntax: ---Basedir=x"},
        ErrorCase{{"-=x"}, "bad flag syntax: -=x"}, ErrorCase{{"--=x"}, "bad flag syntax: --=x"},
        ErrorCase{{"-CacheSize", "x"}, "invalid value \"x\" for flag -CacheSize: parse error"},
        ErrorCase{{"-CacheSize="}, "invalid value \"\" for flag -CacheSize: parse error"},
        ErrorCase{{"-CacheSize=08"}, "invalid value \"08\" for flag -CacheSize: parse error"},
        ErrorCase{{"-CacheSize=0x"}, "invalid value \"0x\" for flag -CacheSize: parse error"},
        ErrorCase{{"-CacheSize=0b2"}, "invalid value \"0b2\" for flag -CacheSize: parse error"},
        ErrorCase{{"-CacheSize=1.5"}, "invalid value \"1.5\" for flag -CacheSize: parse error"},
        ErrorCase{{"-CacheSize= 1"}, "invalid value \" 1\" for flag -CacheSize: parse error"},
        ErrorCase{{"-CacheSize=+-1"}, "invalid value \"+-1\" for flag -CacheSize: parse error"},
        ErrorCase{{"-CacheSize=-"}, "invalid value \"-\" for flag -CacheSize: parse error"},
        ErrorCase{{"-CacheSize=_1"}, "invalid value \"_1\" for flag -CacheSize: parse error"},
        ErrorCase{{"-CacheSize=1__0"}, "invalid value \"1__0\" for flag -CacheSize: parse error"},
        ErrorCase{{"-CacheSize=1_"}, "invalid value \"1_\" for flag -CacheSize: parse error"},
        ErrorCase{{"-CacheSize=0x_"}, "invalid value \"0x_\" for flag -CacheSize: parse error"},
        ErrorCase{{"-CacheSize=a\tb"}, "invalid value \"a\\tb\" for flag -CacheSize: parse error"},
        ErrorCase{{"-CacheSize=9223372036854775808"},
                  "invalid value \"9223372036854775808\" for flag -CacheSize: value out of range"},
        ErrorCase{{"-CacheSize=-9223372036854775809"},
                  "invalid value \"-9223372036854775809\" for flag -CacheSize: value out of range"},
        ErrorCase{{"-CacheSize=0x10000000000000000"},
                  "invalid value \"0x10000000000000000\" for flag -CacheSize: value out of range"},
        // Overflow is noticed before the bad character that follows it.
        ErrorCase{{"-CacheSize=99999999999999999999x"},
                  "invalid value \"99999999999999999999x\" for flag -CacheSize: value out of "
                  "range"}),
    testsupport::NameBy<&ErrorCase::args>());

TEST(FlagSetTest, HelpIsTheListingAlone) {
  // The undefined "-Nope" that follows would be an error if parsing went on, so kHelp shows that
  // it ends at the help option. "-h=1" shows that a value attached to it makes no difference.
  for (const char* arg : {"-h", "-help", "--h", "--help", "-h=1"}) {
    OstrelFlags o;
    std::string report;
    EXPECT_EQ(o.flags.Parse({arg, "-Nope"}, &report), FlagSet::Outcome::kHelp) << arg;
    EXPECT_EQ(report, kOstrelUsage) << arg;
  }
}

// A default of 0 is left out of the listing, while 100 is shown. Each line of a description gets
// the same indent, the default follows the last one, and a quote inside a string default is
// escaped.
TEST(FlagSetTest, ProgramWithoutDefaultsOrWithMultilineUsage) {
  FlagSet flags("pellik");
  flags.Int("Width", 100, "Width");
  flags.Int("Height", 0, "Height");
  flags.String("Name", "a\"b", "first\nsecond");
  EXPECT_EQ(flags.Usage(),
            "Usage of pellik:\n"
            "  -Height int\n    \tHeight\n"
            "  -Name string\n    \tfirst\n    \tsecond (default \"a\\\"b\")\n"
            "  -Width int\n    \tWidth (default 100)\n");
}

// ParseOrExit names the program by argument zero and ends the process with status 2.
void ParseOstrel(std::vector<std::string> args) {
  OstrelFlags o;
  // The pointers lead into the strings of args, which is taken by value and so lives until the
  // parse is over. No string may be added or changed after this loop.
  std::vector<char*> argv;
  for (std::string& arg : args) argv.push_back(arg.data());
  // As for main, argv ends with a null pointer that argc does not count, which is why the count
  // below comes from args and not from argv.
  argv.push_back(nullptr);
  o.flags.ParseOrExit(static_cast<int>(args.size()), argv.data());
  // Reached only when ParseOrExit returns. Status 0 then tells a successful parse, with the value
  // really stored, from the status 2 of a refusal; with any other value the function returns and
  // the death test fails.
  if (*o.cache_size == 7) std::exit(0);
}

TEST(FlagSetDeathTest, ParseOrExitEndsWithStatusTwo) {
  // The child's standard error is matched as a regular expression. The full path in the usage line
  // shows that argument zero replaces the name "ostrel" given to the FlagSet.
  EXPECT_EXIT(ParseOstrel({"/usr/bin/ostrel", "-x"}), testing::ExitedWithCode(2),
              "^flag provided but not defined: -x\nUsage of /usr/bin/ostrel:\n  -Basedir string");
  // Asking for help also ends with 2, and the anchor shows that no message precedes the listing.
  EXPECT_EXIT(ParseOstrel({"ostrel", "-h"}), testing::ExitedWithCode(2), "^Usage of ostrel:\n");
  EXPECT_EXIT(ParseOstrel({"ostrel", "-CacheSize", "z"}), testing::ExitedWithCode(2),
              "invalid value \"z\" for flag -CacheSize: parse error");
  // The pattern "^$" requires that a successful parse prints nothing.
  EXPECT_EXIT(ParseOstrel({"ostrel", "-CacheSize", "7"}), testing::ExitedWithCode(0), "^$");
}

}  // namespace
}  // namespace base
