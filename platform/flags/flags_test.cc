/*
 * Drives option sets through parsing, usage printing, direct setting and fatal exits, and checks
 * results down to the exact text. Command lines and durations are tables walked by a loop, with a
 * fresh set for each command line, so values and the record of set options cannot leak between
 * cases. A string stream usually captures output and must be attached before anything prints. The
 * fatal paths run in child processes instead, where status and standard error are compared.
 * Expected strings are literal, so a change in wording, spacing or option order shows up here.
 */
#include "platform/flags/flags.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <iostream>
#include <sstream>

using namespace std::chrono_literals;
using platform::flags::ErrorHandling;
using platform::flags::FlagSet;

namespace {

// Caller storage for the options bound by Register. It has to stay alive while the set parses,
// because the set writes through pointers into it.
struct Options {
  bool b = false;
  bool verbose = false;
  std::string s;
  int64_t n = 0;
  uint64_t u = 0;
  double f = 0;
  std::chrono::nanoseconds d{0};
  std::vector<std::string> infra;
};

// Binding stores each default at once, so o.s is "x" rather than empty before any parsing. The
// infra callback holds o by reference and appends, which is why repeated occurrences accumulate
// instead of replacing one another.
void Register(FlagSet& fs, Options& o) {
  fs.BoolVar(&o.b, "b", false, "a switch");
  fs.BoolVar(&o.verbose, "verbose", false, "talk more");
  fs.StringVar(&o.s, "s", "x", "a text");
  fs.IntVar(&o.n, "n", 0, "a number");
  fs.UintVar(&o.u, "u", 0, "a count");
  fs.Float64Var(&o.f, "f", 0, "a ratio");
  fs.DurationVar(&o.d, "d", 0s, "a wait");
  fs.Func("infra", "a host, repeatable", [&o](std::string_view v) -> platform::Error {
    o.infra.emplace_back(v);
    return nullptr;
  });
}

// One row of the command-line table. A non-empty error is the full expected message, and such a
// row has its rest and check ignored. An empty check is skipped.
struct ParseCase {
  std::vector<std::string> args;
  std::string error;  // "" for success
  std::vector<std::string> rest;
  std::function<void(const Options&)> check;
};

TEST(FlagSet, CommandLines) {
  // Rows read as arguments, error, remaining arguments, value check. In the first, -b takes
  // nothing, -s consumes "hello", and "rest" ends the options, so "-n" and "3" stay in the
  // remainder and n keeps 0. A leading 0 selects octal, so -017 gives -(1*8+7) = -15, while 08 is
  // refused because 8 is no octal digit.
  const std::vector<ParseCase> cases = {
      {{"-b", "-s", "hello", "rest", "-n", "3"}, "", {"rest", "-n", "3"},
       [](const Options& o) { EXPECT_TRUE(o.b); EXPECT_EQ(o.s, "hello"); EXPECT_EQ(o.n, 0); }},
      {{"-s=a=b", "--n", "5", "--verbose"}, "", {},
       [](const Options& o) { EXPECT_EQ(o.s, "a=b"); EXPECT_EQ(o.n, 5); EXPECT_TRUE(o.verbose); }},
      {{"-s="}, "", {}, [](const Options& o) { EXPECT_EQ(o.s, ""); }},
      {{"-s", "-b"}, "", {}, [](const Options& o) { EXPECT_EQ(o.s, "-b"); EXPECT_FALSE(o.b); }},
      // A switch never takes the next argument as its value.
      {{"-b", "false"}, "", {"false"}, [](const Options& o) { EXPECT_TRUE(o.b); }},
      {{"-b=false", "x"}, "", {"x"}, [](const Options& o) { EXPECT_FALSE(o.b); }},
      {{"-b=T", "-verbose=0"}, "", {}, [](const Options& o) { EXPECT_TRUE(o.b); EXPECT_FALSE(o.verbose); }},
      // Parsing ends at the first non-option, at "-" (kept) and after "--" (dropped).
      {{"a", "-b"}, "", {"a", "-b"}, [](const Options& o) { EXPECT_FALSE(o.b); }},
      {{"-", "-b"}, "", {"-", "-b"}, [](const Options& o) { EXPECT_FALSE(o.b); }},
      {{"--", "-b"}, "", {"-b"}, [](const Options& o) { EXPECT_FALSE(o.b); }},
      {{}, "", {}, nullptr},
      // Integers: base prefixes, a leading 0 for octal, '_' between digits.
      {{"-n=0x1F"}, "", {}, [](const Options& o) { EXPECT_EQ(o.n, 31); }},
      {{"-n", "-017"}, "", {}, [](const Options& o) { EXPECT_EQ(o.n, -15); }},
      {{"-n", "0b101"}, "", {}, [](const Options& o) { EXPECT_EQ(o.n, 5); }},
      {{"-n", "1_000"}, "", {}, [](const Options& o) { EXPECT_EQ(o.n, 1000); }},
      {{"-n", "-9223372036854775808"}, "", {},
       [](const Options& o) { EXPECT_EQ(o.n, INT64_MIN); }},
      {{"-n", "9223372036854775808"}, "invalid value \"9223372036854775808\" for flag -n: value out of range", {}, nullptr},
      {{"-n", "abc"}, "invalid value \"abc\" for flag -n: parse error", {}, nullptr},
      {{"-n", "08"}, "invalid value \"08\" for flag -n: parse error", {}, nullptr},
      {{"-n", "1__0"}, "invalid value \"1__0\" for flag -n: parse error", {}, nullptr},
      {{"-n", "1.5"}, "invalid value \"1.5\" for flag -n: parse error", {}, nullptr},
      {{"-u", "18446744073709551615"}, "", {},
       [](const Options& o) { EXPECT_EQ(o.u, UINT64_MAX); }},
      {{"-u", "-1"}, "invalid value \"-1\" for flag -u: parse error", {}, nullptr},
      {{"-u", "18446744073709551616"}, "invalid value \"18446744073709551616\" for flag -u: value out of range", {}, nullptr},
      {{"-f", "1_0.5"}, "", {}, [](const Options& o) { EXPECT_EQ(o.f, 10.5); }},
      {{"-f", "-Inf"}, "", {}, [](const Options& o) { EXPECT_TRUE(std::isinf(o.f)); }},
      {{"-f", "0x1p-2"}, "", {}, [](const Options& o) { EXPECT_EQ(o.f, 0.25); }},
      {{"-f", "1e400"}, "invalid value \"1e400\" for flag -f: value out of range", {}, nullptr},
      {{"-f", "1e"}, "invalid value \"1e\" for flag -f: parse error", {}, nullptr},
      {{"-d", "1.5s"}, "", {}, [](const Options& o) { EXPECT_EQ(o.d, 1500ms); }},
      {{"-d=0"}, "", {}, [](const Options& o) { EXPECT_EQ(o.d, 0s); }},
      {{"-d", "5"}, "invalid value \"5\" for flag -d: parse error", {}, nullptr},
      {{"-infra", "h1", "-infra=h2", "-infra", ""}, "", {},
       [](const Options& o) { EXPECT_EQ(o.infra, (std::vector<std::string>{"h1", "h2", ""})); }},
      // Refusals.
      {{"-b=maybe"}, "invalid boolean value \"maybe\" for -b: parse error", {}, nullptr},
      {{"-s"}, "flag needs an argument: -s", {}, nullptr},
      {{"-b", "--d"}, "flag needs an argument: -d", {}, nullptr},
      {{"---x"}, "bad flag syntax: ---x", {}, nullptr},
      {{"-=x"}, "bad flag syntax: -=x", {}, nullptr},
      {{"--=x"}, "bad flag syntax: --=x", {}, nullptr},
      {{"-x"}, "flag provided but not defined: -x", {}, nullptr},
      {{"-b", "--xyz=1", "-n", "2"}, "flag provided but not defined: -xyz", {}, nullptr},
  };
  for (const auto& c : cases) {
    std::string line;
    // Brackets keep empty arguments visible in a failure trace: "-infra" followed by "" shows as
    // [-infra][].
    for (const auto& a : c.args) line += "[" + a + "]";
    SCOPED_TRACE(line);
    FlagSet fs("test");
    std::ostringstream out;
    fs.SetOutput(&out);
    Options o;
    Register(fs, o);
    platform::Error err = fs.Parse(c.args);
    // Holds for refused command lines too: Parsed tells that Parse ran, not that it succeeded.
    EXPECT_TRUE(fs.Parsed());
    if (c.error.empty()) {
      // The streamed err->Error() is evaluated only when the assertion fails, so a null err is not
      // dereferenced on success. ASSERT also stops the test before results of a failed parse are
      // examined.
      ASSERT_FALSE(err) << err->Error();
      EXPECT_EQ(fs.Args(), c.rest);
      // An accepted command line must print nothing at all.
      EXPECT_EQ(out.str(), "");
      if (c.check) c.check(o);
    } else {
      // Has to come before the next line, which dereferences err.
      ASSERT_TRUE(err);
      EXPECT_EQ(err->Error(), c.error);
      // The message, then the usage.
      EXPECT_TRUE(out.str().starts_with(c.error + "\nUsage of test:\n  -b\t")) << out.str();
    }
  }
}

// Help is neither success nor an ordinary refusal: Parse returns the distinguished error and
// prints the usage without a message line in front. The form "-h=1" shows that an attached value
// does not change this.
TEST(FlagSet, Help) {
  for (const char* arg : {"-h", "-help", "--help", "-h=1"}) {
    FlagSet fs("test");
    std::ostringstream out;
    fs.SetOutput(&out);
    fs.Bool("b", false, "a switch");
    platform::Error err = fs.Parse({arg, "more"});
    EXPECT_EQ(err, platform::flags::ErrHelp) << arg;
    EXPECT_EQ(out.str(), "Usage of test:\n  -b\ta switch\n") << arg;
  }
  // A set that defines -h itself gets it as an ordinary option.
  FlagSet fs("test");
  std::ostringstream out;
  fs.SetOutput(&out);
  // Once h is registered, -h is a plain switch: Parse returns no error, the value becomes true and
  // no usage appears.
  bool* h = fs.Bool("h", false, "host mode");
  EXPECT_FALSE(fs.Parse({"-h"}));
  EXPECT_TRUE(*h);
  EXPECT_EQ(out.str(), "");
}

// Registers options in mixed order and compares the whole listing, which comes out sorted by name:
// v is registered first but printed next to last.
TEST(FlagSet, UsageText) {
  FlagSet fs("prog");
  std::ostringstream out;
  fs.SetOutput(&out);
  fs.Bool("v", false, "verbose output");
  // A true default differs from the zero state of a switch and is therefore shown, unlike the
  // false default of v.
  fs.Bool("debug", true, "enable debug");
  fs.String("name", "x", "the name");
  fs.String("empty", "", "no default shown");
  fs.Int("count", 0, "how many");
  fs.Int("level", -2, "a level");
  // The default is printed in normalised form, so 90s becomes 1m30s. The zero duration of grace
  // below is left out.
  fs.Duration("timeout", 90s, "wait time");
  fs.Duration("grace", 0s, "zero duration");
  // The back-quoted word replaces "string" as the type word and loses its quotes in the text. The
  // line break in the usage must be followed by the same indent as the first line.
  fs.String("dir", "", "search `directory` for files\nsecond line");
  fs.Float64("ratio", 0.5, "r");
  fs.Uint("u", 7, "small");
  fs.Func("infra", "Enter a host", [](std::string_view) -> platform::Error { return nullptr; });
  // Text defaults are quoted, so an inner double quote has to be escaped in the listing.
  fs.String("q", "a\"b", "quoted");
  // A switch normally has no type word. A back-quoted name gives it one, which moves its usage
  // text to a second line, unlike that of v.
  fs.Bool("x", false, "use `mode`");
  fs.PrintDefaults();
  EXPECT_EQ(out.str(),
            "  -count int\n    \thow many\n"
            "  -debug\n    \tenable debug (default true)\n"
            "  -dir directory\n    \tsearch directory for files\n    \tsecond line\n"
            "  -empty string\n    \tno default shown\n"
            "  -grace duration\n    \tzero duration\n"
            "  -infra value\n    \tEnter a host\n"
            "  -level int\n    \ta level (default -2)\n"
            "  -name string\n    \tthe name (default \"x\")\n"
            "  -q string\n    \tquoted (default \"a\\\"b\")\n"
            "  -ratio float\n    \tr (default 0.5)\n"
            "  -timeout duration\n    \twait time (default 1m30s)\n"
            "  -u uint\n    \tsmall (default 7)\n"
            "  -v\tverbose output\n"
            "  -x mode\n    \tuse mode\n");

  FlagSet unnamed("");
  std::ostringstream out2;
  unnamed.SetOutput(&out2);
  // An empty usage text still leaves the tab after the option name.
  unnamed.Bool("a", false, "");
  EXPECT_TRUE(unnamed.Parse({"-zz"}));
  EXPECT_EQ(out2.str(), "flag provided but not defined: -zz\nUsage:\n  -a\t\n");
}

TEST(FlagSet, CustomUsageAndAccessors) {
  FlagSet fs("set");
  std::ostringstream out;
  fs.SetOutput(&out);
  int calls = 0;
  // Replaces the built-in usage, so the stream receives only the message line while the counter
  // records the call.
  fs.Usage = [&] { calls++; };
  std::string* s = fs.String("s", "", "text");
  int64_t* n = fs.Int("n", 4, "number");
  bool* b = fs.Bool("b", false, "switch");
  EXPECT_FALSE(fs.Parsed());
  EXPECT_EQ(*n, 4);

  // Sets s and b, then stops at "x". Option n is not mentioned, so NFlag is 2 and n keeps its
  // default of 4.
  EXPECT_FALSE(fs.Parse({"-s", "v", "-b", "x", "y"}));
  EXPECT_EQ(fs.NFlag(), 2);
  EXPECT_EQ(fs.NArg(), 2);
  EXPECT_EQ(fs.Arg(1), "y");
  // An index past the end or below zero yields an empty string rather than an error.
  EXPECT_EQ(fs.Arg(2), "");
  EXPECT_EQ(fs.Arg(-1), "");

  // Setting by name after parsing accepts the same integer syntax as the command line, and it
  // marks n as set, so Visit reports it below.
  EXPECT_FALSE(fs.Set("n", "0x10"));
  EXPECT_EQ(*n, 16);
  EXPECT_EQ(platform::ErrorText(fs.Set("nope", "1")), "no such flag -nope");
  // Set returns the bare reason, without the "invalid value ... for flag" wording that Parse adds.
  // The refused text leaves n at 16, as the Visit result confirms.
  EXPECT_EQ(platform::ErrorText(fs.Set("n", "z")), "parse error");

  std::vector<std::string> seen;
  fs.Visit([&](platform::flags::Flag& f) { seen.push_back(f.name + "=" + f.value->String()); });
  EXPECT_EQ(seen, (std::vector<std::string>{"b=true", "n=16", "s=v"}));
  seen.clear();
  // def_value is the text taken at registration, so n still reports 4 although its current value
  // is 16.
  fs.VisitAll([&](platform::flags::Flag& f) { seen.push_back(f.name + ":" + f.def_value); });
  EXPECT_EQ(seen, (std::vector<std::string>{"b:false", "n:4", "s:"}));

  ASSERT_NE(fs.Lookup("s"), nullptr);
  EXPECT_EQ(fs.Lookup("s")->usage, "text");
  EXPECT_EQ(fs.Lookup("t"), nullptr);
  EXPECT_EQ(*s, "v");
  EXPECT_TRUE(*b);

  // The two failed Set calls above did not trigger the usage; only a refused Parse does.
  EXPECT_EQ(calls, 0);
  EXPECT_TRUE(fs.Parse({"-q"}));
  EXPECT_EQ(calls, 1);
  // Exactly one line is expected, which also shows that the failed Set calls printed nothing.
  EXPECT_EQ(out.str(), "flag provided but not defined: -q\n");
}

// An empty argument is still an argument, so the callback receives "" and can refuse it. Its own
// error text is placed after the standard prefix naming the value and the option.
TEST(FlagSet, ErrorFromFuncOption) {
  FlagSet fs("set");
  std::ostringstream out;
  fs.SetOutput(&out);
  fs.Func("host", "a host", [](std::string_view v) -> platform::Error {
    if (v.empty()) return platform::NewError("empty host");
    return nullptr;
  });
  platform::Error err = fs.Parse({"-host", ""});
  EXPECT_EQ(platform::ErrorText(err), "invalid value \"\" for flag -host: empty host");
}

TEST(FlagSet, IntAtLeastRefusesLowValues) {
  struct Case {
    std::string text;
    std::string error;  // "" for accepted
    int64_t want;
  };
  // want counts only in accepted rows. The value 1 equals the minimum and is accepted, so the
  // bound is inclusive.
  const Case cases[] = {
      {"1", "", 1},
      {"0x10", "", 16},
      {"0", "invalid value \"0\" for flag -workers: value below 1", 0},
      {"-3", "invalid value \"-3\" for flag -workers: value below 1", 0},
      {"x", "invalid value \"x\" for flag -workers: parse error", 0},
  };
  for (const auto& c : cases) {
    FlagSet fs("set");
    std::ostringstream out;
    fs.SetOutput(&out);
    int64_t workers = 0;
    fs.IntVarAtLeast(&workers, "workers", 25, 1, "how many");
    platform::Error err = fs.Parse({"-workers", c.text});
    EXPECT_EQ(err ? err->Error() : "", c.error) << c.text;
    // The default 25 matches none of the tried values, so finding it after a refusal proves that
    // the rejected number was not stored.
    EXPECT_EQ(workers, c.error.empty() ? c.want : 25) << c.text;
    if (!c.error.empty()) {
      // Refused like any bad value: the message, then the usage with the default.
      EXPECT_EQ(out.str(), c.error + "\nUsage of set:\n  -workers int\n    \thow many (default 25)\n");
    }
  }
}

TEST(FlagSetDeathTest, ExitStatuses) {
  // In this style the child process re-executes the test binary instead of continuing from a fork,
  // which matters if other threads are running.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // Status 7 and the word "parsed" mark a Parse that returned. Neither 0 nor 2 can then be
  // mistaken for it. No output is set, so messages go to standard error, where the death tests
  // look.
  auto run = [](std::vector<std::string> args) {
    FlagSet fs("prog", ErrorHandling::ExitOnError);
    fs.Bool("b", false, "a switch");
    fs.String("s", "", "a text");
    fs.Parse(args);
    std::cerr << "parsed" << std::endl;
    std::exit(7);
  };
  // Anchored at both ends, so the usage must be the entire output, with no message before it and
  // no "parsed" after it.
  EXPECT_EXIT(run({"-h"}), testing::ExitedWithCode(0), "^Usage of prog:\n  -b\ta switch\n  -s string\n    \ta text\n$");
  EXPECT_EXIT(run({"-x"}), testing::ExitedWithCode(2), "^flag provided but not defined: -x\nUsage of prog:\n");
  EXPECT_EXIT(run({"-s"}), testing::ExitedWithCode(2), "flag needs an argument: -s");
  EXPECT_EXIT(run({"-b", "-s", "v"}), testing::ExitedWithCode(7), "parsed");

  // Expects an ordinary exit with status 2. If Parse returned instead, the status would be 7.
  auto panics = [] {
    FlagSet fs("prog", ErrorHandling::PanicOnError);
    fs.Parse({"-x"});
    std::exit(7);
  };
  EXPECT_EXIT(panics(), testing::ExitedWithCode(2), "panic: flag provided but not defined: -x");
}

TEST(FlagSetDeathTest, BadRegistrations) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The second registration uses a different option kind, so a clash depends on the name alone.
  // The message starts with the name of the set.
  EXPECT_DEATH(
      {
        FlagSet fs("prog");
        fs.Bool("a", false, "");
        fs.String("a", "", "");
      },
      "prog flag redefined: a");
  EXPECT_DEATH(
      {
        FlagSet fs("");
        fs.Int("a", 0, "");
        fs.Int("a", 0, "");
      },
      "flag redefined: a");
  EXPECT_DEATH({ FlagSet("p").Bool("-a", false, ""); }, "flag \"-a\" begins with -");
  EXPECT_DEATH({ FlagSet("p").Bool("a=b", false, ""); }, "flag \"a=b\" contains =");
}

// Table of accepted and refused duration texts, followed by the exact wording of three kinds of
// error. want is compared only in rows marked ok.
TEST(ParseDuration, Texts) {
  struct Case {
    const char* text;
    std::chrono::nanoseconds want;
    bool ok;
  };
  // Digits on one side of the point are enough, so ".5s" and "1.s" pass but ".s" does not. Units
  // add up: "2h45m" is 165 minutes. The range is asymmetric: 9223372036854775808ns fits only with
  // a minus sign.
  const Case cases[] = {
      {"0", 0s, true},
      {"-0", 0s, true},
      {"1.5s", 1500ms, true},
      {"2h45m", 2h + 45min, true},
      {"-1.5h", -90min, true},
      {"+300ms", 300ms, true},
      {".5s", 500ms, true},
      {"1.s", 1s, true},
      {"1us", 1us, true},
      {"1\xC2\xB5s", 1us, true},
      {"1\xCE\xBCs", 1us, true},
      {"3ns", 3ns, true},
      {"1h1m1s1ms1us1ns", 1h + 1min + 1s + 1ms + 1us + 1ns, true},
      {"0.5h", 30min, true},
      {"9223372036854775807ns", std::chrono::nanoseconds(INT64_MAX), true},
      {"-9223372036854775808ns", std::chrono::nanoseconds(INT64_MIN), true},
      {"9223372036854775808ns", 0s, false},
      {"", 0s, false},
      {"-", 0s, false},
      {"1", 0s, false},
      {"s", 0s, false},
      {".s", 0s, false},
      {"1d", 0s, false},
      {"1.5.5s", 0s, false},
  };
  for (const auto& c : cases) {
    auto d = platform::flags::ParseDuration(c.text);
    EXPECT_EQ(d.ok(), c.ok) << c.text;
    // The result is dereferenced only when it holds a value, so a wrong refusal is reported by the
    // check above instead of reading a missing duration.
    if (c.ok && d.ok()) {
      EXPECT_EQ(*d, c.want) << c.text;
    }
  }
  EXPECT_EQ(platform::ErrorText(platform::flags::ParseDuration("1").err()),
            "time: missing unit in duration \"1\"");
  EXPECT_EQ(platform::ErrorText(platform::flags::ParseDuration("3d").err()),
            "time: unknown unit \"d\" in duration \"3d\"");
  // Text that does not start with a number is invalid as a whole; the unknown-unit error needs a
  // number first, as in "3d".
  EXPECT_EQ(platform::ErrorText(platform::flags::ParseDuration("x").err()),
            "time: invalid duration \"x\"");
}

}  // namespace
