/*
 * Checks flag parsing, the usage listing and the CSV splitter through their public functions. Most
 * parser tests are tables: each row gets a new Fixture, whose flags write into its own Options
 * record, and the row's arguments go through ParseFlags before the bound fields, the ParsedArgs or
 * the error text are compared. A new Fixture for each row matters because parsing leaves values,
 * changed marks and list state behind in the flags.
 */
#include "lib/cmdline/flag.h"

#include <gtest/gtest.h>

#include "lib/cmdline/flag_values.h"

namespace korvel::cmdline {
namespace {

using std::chrono::seconds;

// One flag of each kind, bound to fields, as a command's options record.
struct Options {
  bool verbose = false;
  bool all = false;
  bool holepunch = false;
  std::string endpoint;
  int lines = 0;
  std::chrono::nanoseconds interval{};
  std::vector<std::string> labels;
  std::vector<std::string> files;
};

// The flags hold the addresses of the fields in opts, so a Fixture has to stay where it was built
// for as long as they are used.
struct Fixture {
  Options opts;
  FlagSet flags;
  Fixture() {
    flags.BoolVar(&opts.verbose, "verbose", 'v', false, "verbose");
    flags.BoolVar(&opts.all, "all", 'a', false, "all");
    // The one boolean that defaults to true, so that "--holepunch=false" has a visible effect.
    // Like interval, it has no short letter, which is passed as 0.
    flags.BoolVar(&opts.holepunch, "holepunch", 0, true, "Enable holepunching");
    flags.StringVar(&opts.endpoint, "endpoint", 'e', "", "endpoint");
    flags.IntVar(&opts.lines, "lines", 'n', 0, "lines");
    flags.DurationVar(&opts.interval, "interval", 0, seconds(5), "Ping `interval`");
    flags.StringSliceVar(&opts.labels, "label", 'l', {}, "labels");
    flags.StringArrayVar(&opts.files, "file", 'f', {}, "files");
  }
  // Collects plain pointers in the form ParseFlags takes. The FlagSet still owns the flags, so the
  // result must not outlive the Fixture.
  std::vector<Flag*> Known() const {
    std::vector<Flag*> known;
    for (const auto& flag : flags.All()) known.push_back(flag.get());
    return known;
  }
};

TEST(CmdlineParseFlags, Syntax) {
  struct Case {
    const char* name;
    std::vector<std::string> args;
    // Receives both results, since known flags show up in the bound fields and everything else in
    // ParsedArgs.
    std::function<void(const Options&, const ParsedArgs&)> check;
  };
  const Case cases[] = {
      {"long with equals", {"--endpoint=https://h", "x"},
       [](auto& o, auto& p) {
         EXPECT_EQ(o.endpoint, "https://h");
         EXPECT_EQ(p.positional, (std::vector<std::string>{"x"}));
       }},
      {"long with separate value", {"--endpoint", "h", "x"},
       [](auto& o, auto& p) {
         // The flag takes "h" from the next argument, which leaves only "x" as positional.
         EXPECT_EQ(o.endpoint, "h");
         EXPECT_EQ(p.positional, (std::vector<std::string>{"x"}));
       }},
      {"value may begin with a dash", {"--endpoint", "-x"}, [](auto& o, auto&) { EXPECT_EQ(o.endpoint, "-x"); }},
      {"empty value after equals", {"--endpoint="}, [](auto& o, auto&) { EXPECT_EQ(o.endpoint, ""); }},
      {"short group of booleans", {"-va"},
       [](auto& o, auto&) {
         EXPECT_TRUE(o.verbose);
         EXPECT_TRUE(o.all);
       }},
      {"group ending in a valued flag takes the next argument", {"-van", "7"},
       [](auto& o, auto& p) {
         // The booleans v and a take nothing, so "7" is still there for n at the end of the group.
         EXPECT_TRUE(o.verbose && o.all);
         EXPECT_EQ(o.lines, 7);
         EXPECT_TRUE(p.positional.empty());
       }},
      {"short value attached", {"-n12"}, [](auto& o, auto&) { EXPECT_EQ(o.lines, 12); }},
      {"short value after equals", {"-n=12"}, [](auto& o, auto&) { EXPECT_EQ(o.lines, 12); }},
      {"bool takes a value only after equals", {"--holepunch", "false"},
       [](auto& o, auto& p) {
         // The default is already true, so the proof that "false" was not taken as the value is
         // its turning up as a positional.
         EXPECT_TRUE(o.holepunch);
         EXPECT_EQ(p.positional, (std::vector<std::string>{"false"}));
       }},
      {"bool set false", {"--holepunch=false"}, [](auto& o, auto&) { EXPECT_FALSE(o.holepunch); }},
      {"duration", {"--interval", "1m30s"}, [](auto& o, auto&) { EXPECT_EQ(o.interval, seconds(90)); }},
      {"slice splits commas and repeats append", {"-l", "web,db", "--label=\"a,b\"", "-l", "x"},
       [](auto& o, auto&) { EXPECT_EQ(o.labels, (std::vector<std::string>{"web", "db", "a,b", "x"})); }},
      {"array keeps commas", {"-f", "a,b.yaml", "--file", "c.yaml"},
       [](auto& o, auto&) { EXPECT_EQ(o.files, (std::vector<std::string>{"a,b.yaml", "c.yaml"})); }},
      {"flags between positionals", {"a", "-v", "b", "--lines", "3", "c"},
       [](auto& o, auto& p) {
         EXPECT_TRUE(o.verbose);
         EXPECT_EQ(o.lines, 3);
         EXPECT_EQ(p.positional, (std::vector<std::string>{"a", "b", "c"}));
       }},
      {"double dash ends flags", {"a", "--", "-v", "--lines"},
       [](auto& o, auto& p) {
         EXPECT_FALSE(o.verbose);
         EXPECT_EQ(p.positional, (std::vector<std::string>{"a", "-v", "--lines"}));
         // One positional, "a", came before the dashes. The dashes themselves are dropped.
         EXPECT_EQ(p.args_len_at_dash, 1);
       }},
      {"single dash is positional", {"-"},
       [](auto&, auto& p) {
         EXPECT_EQ(p.positional, (std::vector<std::string>{"-"}));
         // Without "--" the count stays at -1, which differs from 0, the count when "--" comes
         // first.
         EXPECT_EQ(p.args_len_at_dash, -1);
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture f;
    // Undefined flags are refused here, so a misspelt flag in a row fails at the assertion below.
    auto parsed = ParseFlags(f.Known(), c.args, false);
    ASSERT_TRUE(parsed) << parsed.error().What();
    c.check(f.opts, *parsed);
  }
}

// Pins the exact wording of each error. Syntax errors quote the whole argument, an unknown long
// flag is named without its "=value", and a bad letter is shown along with its group. Errors from
// a value type follow a prefix that gives the quoted value and the flag's display name, such as
// "-n, --lines".
TEST(CmdlineParseFlags, Errors) {
  struct Case {
    std::vector<std::string> args;
    std::string error;
  };
  const Case cases[] = {
      {{"--nosuch"}, "unknown flag: --nosuch"},
      {{"--nosuch=1"}, "unknown flag: --nosuch"},
      {{"-vx"}, "unknown shorthand flag: 'x' in -vx"},
      {{"--endpoint"}, "flag needs an argument: --endpoint"},
      {{"-vn"}, "flag needs an argument: 'n' in -vn"},
      {{"---x"}, "bad flag syntax: ---x"},
      {{"--=x"}, "bad flag syntax: --=x"},
      {{"-n", "abc"}, "invalid argument \"abc\" for \"-n, --lines\" flag: not an integer"},
      {{"--lines=99999999999"}, "invalid argument \"99999999999\" for \"-n, --lines\" flag: value out of range"},
      {{"--holepunch=yes"}, "invalid argument \"yes\" for \"--holepunch\" flag: not a boolean (use true or false)"},
      {{"--interval=5"}, "invalid argument \"5\" for \"--interval\" flag: time: missing unit in duration \"5\""},
      {{"-l", "a\"b"}, "invalid argument \"a\\\"b\" for \"-l, --label\" flag: bare \" in non-quoted field"},
  };
  for (const Case& c : cases) {
    Fixture f;
    auto parsed = ParseFlags(f.Known(), c.args, false);
    // Each row has at least one argument, so args[0] can label a failure.
    ASSERT_FALSE(parsed) << c.args[0];
    EXPECT_EQ(parsed.error().What(), c.error);
  }
}

// Commands that hand undefined flags to another program keep them in order;
// an undefined flag without "=" takes the next argument unless it is a flag.
TEST(CmdlineParseFlags, UnknownFlagsPassThroughInOrder) {
  // The rows cover where an undefined flag stops taking words. In "-N --" the dashes are not its
  // value, in "--agent -n 3" the known n still gets its 3, and in "-vT db1" the known v is set
  // while T leaves the group as "-T" and takes db1.
  struct Case {
    std::vector<std::string> args;
    std::vector<std::string> unknown;
    std::vector<std::string> positional;
  };
  const Case cases[] = {
      {{"db1", "-L", "8080:127.0.0.1:80", "-N", "--", "uptime"},
       {"-L", "8080:127.0.0.1:80", "-N"},
       {"db1", "uptime"}},
      {{"-o", "StrictHostKeyChecking=yes", "db1"}, {"-o", "StrictHostKeyChecking=yes"}, {"db1"}},
      // The undefined flag takes the resource as its value.
      {{"-x", "db1"}, {"-x", "db1"}, {}},
      {{"db1", "-x"}, {"-x"}, {"db1"}},
      {{"--forward=1", "db1", "--agent", "-n", "3"}, {"--forward=1", "--agent"}, {"db1"}},
      {{"-vT", "db1"}, {"-T", "db1"}, {}},
      {{"-Lfoo", "db1"}, {"-Lfoo"}, {"db1"}},
      {{"-A", "-v", "db1"}, {"-A"}, {"db1"}},
  };
  for (const Case& c : cases) {
    Fixture f;
    // Passing true for allow_unknown is what makes ParseFlags collect undefined flags instead of
    // failing on the first one.
    auto parsed = ParseFlags(f.Known(), c.args, true);
    ASSERT_TRUE(parsed) << parsed.error().What();
    EXPECT_EQ(parsed->unknown_flags, c.unknown) << c.args[0];
    EXPECT_EQ(parsed->positional, c.positional) << c.args[0];
  }
}

TEST(CmdlineParseFlags, ChangedMarksOnlyGivenFlags) {
  Fixture f;
  // Both values equal their defaults, true and 0, so the marks can only come from the flags having
  // been given and not from a comparison of values.
  ASSERT_TRUE(ParseFlags(f.Known(), {"--holepunch=true", "-n", "0"}, false));
  EXPECT_TRUE(f.flags.Changed("holepunch"));
  EXPECT_TRUE(f.flags.Changed("lines"));
  EXPECT_FALSE(f.flags.Changed("endpoint"));
}

// Expects rows sorted by name and no default shown for false, 0, an empty string or an empty list.
// The descriptions line up three spaces after the widest left part, here "--interval interval".
TEST(CmdlineFlagUsages, AlignsSortsAndShowsDefaults) {
  Fixture f;
  // A hidden flag must drop out of the listing, so "--all" is absent from the expected text.
  f.flags.Lookup("all")->hidden = true;
  std::vector<const Flag*> flags;
  for (const auto& flag : f.flags.All()) flags.push_back(flag.get());
  EXPECT_EQ(FlagUsages(flags),
            "  -e, --endpoint string     endpoint\n"
            "  -f, --file stringArray    files\n"
            "      --holepunch           Enable holepunching (default true)\n"
            "      --interval interval   Ping interval (default 5s)\n"
            "  -l, --label strings       labels\n"
            "  -n, --lines int           lines\n"
            "  -v, --verbose             verbose\n");
}

TEST(CmdlineFlagUsages, QuotesStringDefaultsAndIndentsContinuationLines) {
  FlagSet flags;
  std::string name;
  std::vector<std::string> dns;
  // The word in backquotes replaces the type name in the left column and loses its quotes in the
  // description.
  flags.StringVar(&name, "interface-name", 0, "korvel", "Interface `name`");
  // The line break in the description checks that the second line is indented to the description
  // column, and that the default follows the last line. A list default is shown in brackets
  // without quotes.
  flags.StringSliceVar(&dns, "upstream-dns", 0, {"a", "b"}, "first\nsecond");
  std::vector<const Flag*> all;
  for (const auto& flag : flags.All()) all.push_back(flag.get());
  EXPECT_EQ(FlagUsages(all),
            "      --interface-name name    Interface name (default \"korvel\")\n"
            "      --upstream-dns strings   first\n"
            "                               second (default [a,b])\n");
}

TEST(CmdlineSplitCsvLine, Fields) {
  EXPECT_EQ(*SplitCsvLine("a,b"), (std::vector<std::string>{"a", "b"}));
  // A trailing comma means one more, empty field.
  EXPECT_EQ(*SplitCsvLine("a,"), (std::vector<std::string>{"a", ""}));
  // The comma inside the quotes does not split, and each doubled quote becomes one, giving x,"y"
  // and z.
  EXPECT_EQ(*SplitCsvLine("\"x,\"\"y\"\"\",z"), (std::vector<std::string>{"x,\"y\"", "z"}));
  // These two fail for a quote that is never closed and for text after the closing quote.
  EXPECT_FALSE(SplitCsvLine("\"open"));
  EXPECT_FALSE(SplitCsvLine("\"a\"b"));
}

}  // namespace
}  // namespace korvel::cmdline
