/*
 * Tests FlagSet against fixed command lines. Most tests build a fresh set with makeSet over a
 * Parsed struct, call Parse once, then check the bound fields, Args and Changed. The table tests
 * rebuild both for each case, so no state carries between cases. Error tests compare whole message
 * texts, so any change of wording in the parser fails them. The later tests cover the free
 * parsers, the typed getters, a caller's own Value type, duplicate definitions and the usage
 * layout.
 */
#include "platform/cli/flag.h"

#include <gtest/gtest.h>

#include "platform/base/format.h"

namespace platform::cli {
namespace {

using namespace std::chrono_literals;

// Holds the variables makeSet binds. It must outlive the FlagSet, because each XxxVar flag writes
// straight into its field.
struct Parsed {
    bool verbose = false, all = false, quiet = false;
    std::string name;
    int count = 0;
    int64_t big = 0;
    double ratio = 0;
    std::chrono::nanoseconds wait{};
    std::vector<std::string> tags, items;
};

FlagSet makeSet(Parsed& p) {
    FlagSet fs("test");
    fs.BoolVarP(&p.verbose, "verbose", "v", false, "talk more");
    fs.BoolVarP(&p.all, "all", "a", false, "all of them");
    fs.BoolVarP(&p.quiet, "quiet", "q", false, "talk less");
    fs.StringVarP(&p.name, "name", "n", "", "the name");
    fs.IntVar(&p.count, "count", 0, "how many");
    fs.Int64Var(&p.big, "big", 0, "a big one");
    fs.Float64Var(&p.ratio, "ratio", 0, "a ratio");
    fs.DurationVar(&p.wait, "wait", 0s, "how long");
    // The {"x"} default matters in ParsesTheCommandLineForms: the first --tag replaces it rather
    // than appending to it, so the result is a,b,c with no x.
    fs.StringSliceVar(&p.tags, "tag", {"x"}, "tags");
    fs.StringArrayVar(&p.items, "item", {}, "items");
    return fs;
}

TEST(FlagSet, ParsesTheCommandLineForms) {
    Parsed p;
    FlagSet fs = makeSet(p);
    // Traced: pos1 stays positional because interspersing is on, and -vq sets two booleans.
    // --big=-9000000000 passes a value that starts with a dash through '='. --tag a,b splits into
    // two items and --tag=c appends a third, while --item x,y keeps its comma. After "--", the
    // words --not-a-flag and -v are positional, not flags.
    ASSERT_FALSE(fs.Parse({"pos1", "--name=alice", "-vq", "--count", "7", "--big=-9000000000", "--ratio", "0.5",
                           "--wait=1m30s", "--tag", "a,b", "--tag=c", "--item", "x,y", "--item", "z", "pos2", "--",
                           "--not-a-flag", "-v"}));
    EXPECT_EQ(p.name, "alice");
    EXPECT_TRUE(p.verbose);
    EXPECT_TRUE(p.quiet);
    EXPECT_FALSE(p.all);
    EXPECT_EQ(p.count, 7);
    EXPECT_EQ(p.big, -9000000000LL);
    EXPECT_DOUBLE_EQ(p.ratio, 0.5);
    EXPECT_EQ(p.wait, 90s);
    EXPECT_EQ(p.tags, (std::vector<std::string>{"a", "b", "c"}));
    EXPECT_EQ(p.items, (std::vector<std::string>{"x,y", "z"}));
    EXPECT_EQ(fs.Args(), (std::vector<std::string>{"pos1", "pos2", "--not-a-flag", "-v"}));
    // Two positional arguments, pos1 and pos2, stood before "--".
    EXPECT_EQ(fs.ArgsLenAtDash(), 2);
    EXPECT_TRUE(fs.Changed("name"));
    EXPECT_FALSE(fs.Changed("all"));
    EXPECT_FALSE(fs.Changed("nope"));
}

TEST(FlagSet, ShortFormsWithValues) {
    struct Case {
        std::vector<std::string> args;
        std::string name;
        bool verbose;
    };
    // In -nbob and -vnbob, the rest of the group is the value of n. In -v=false -n -x, n takes the
    // next word -x even though it starts with a dash.
    const Case cases[] = {
        {{"-nbob"}, "bob", false},
        {{"-n", "bob"}, "bob", false},
        {{"-n=bob"}, "bob", false},
        {{"-vnbob"}, "bob", true},
        {{"-v=false", "-n", "-x"}, "-x", false},
        {{"--verbose=true"}, "", true},
    };
    for (const auto& c : cases) {
        Parsed p;
        FlagSet fs = makeSet(p);
        ASSERT_FALSE(fs.Parse(c.args)) << c.args[0];
        EXPECT_EQ(p.name, c.name) << c.args[0];
        EXPECT_EQ(p.verbose, c.verbose) << c.args[0];
    }
}

TEST(FlagSet, ErrorTexts) {
    struct Case {
        std::vector<std::string> args;
        std::string want;
    };
    // For -vx, the message names only the part from the unknown letter on, as -x. 99999999999 is
    // rejected as out of range for the int flag. A flag with a shorthand is named as "-v,
    // --verbose". --help fails only because makeSet defines no help flag.
    const Case cases[] = {
        {{"--nope"}, "unknown flag: --nope"},
        {{"-x"}, "unknown shorthand flag: 'x' in -x"},
        {{"-vx"}, "unknown shorthand flag: 'x' in -x"},
        {{"--name"}, "flag needs an argument: --name"},
        {{"-n"}, "flag needs an argument: 'n' in -n"},
        {{"---x"}, "bad flag syntax: ---x"},
        {{"--count=abc"}, "invalid argument \"abc\" for \"--count\" flag: strconv.ParseInt: parsing \"abc\": invalid syntax"},
        {{"--count", "99999999999"},
         "invalid argument \"99999999999\" for \"--count\" flag: strconv.ParseInt: parsing \"99999999999\": value out of range"},
        {{"-v=maybe"}, "invalid argument \"maybe\" for \"-v, --verbose\" flag: strconv.ParseBool: parsing \"maybe\": invalid syntax"},
        {{"--wait=5"}, "invalid argument \"5\" for \"--wait\" flag: time: missing unit in duration \"5\""},
        {{"--wait=5y"}, "invalid argument \"5y\" for \"--wait\" flag: time: unknown unit \"y\" in duration \"5y\""},
        {{"--ratio=x"}, "invalid argument \"x\" for \"--ratio\" flag: strconv.ParseFloat: parsing \"x\": invalid syntax"},
        {{"--help"}, "pflag: help requested"},
    };
    for (const auto& c : cases) {
        Parsed p;
        FlagSet fs = makeSet(p);
        Error err = fs.Parse(c.args);
        ASSERT_TRUE(err) << c.want;
        EXPECT_EQ(err.Message(), c.want);
    }
}

TEST(FlagSet, ErrorKeepsWhatWasSetBefore) {
    Parsed p;
    FlagSet fs = makeSet(p);
    // Parse stops at --nope. name was already set to a, but --count 3 comes after the error and is
    // never reached, so count stays 0.
    EXPECT_TRUE(fs.Parse({"--name", "a", "--nope", "--count", "3"}));
    EXPECT_EQ(p.name, "a");
    EXPECT_EQ(p.count, 0);
}

TEST(FlagSet, IgnoresUnknownFlagsWhenAsked) {
    FlagSet fs("cliEvents");
    fs.SetIgnoreUnknown(true);
    bool* help = fs.BoolP("help", "h", false, "");
    std::string* uri = fs.String("uri", "", "");
    // With unknown flags ignored, --unknown and its value word are both dropped, and so are -z and
    // --other=1. -h is defined here, so it sets help instead of returning the help error, and only
    // query and tail remain positional.
    ASSERT_FALSE(fs.Parse({"query", "--unknown", "value", "--uri", "neo://x", "-z", "--other=1", "-h", "tail"}));
    EXPECT_TRUE(*help);
    EXPECT_EQ(*uri, "neo://x");
    EXPECT_EQ(fs.Args(), (std::vector<std::string>{"query", "tail"}));
}

TEST(FlagSet, DurationsAndNumbers) {
    // 1h2m3.5s is 3600 + 120 + 3.5 = 3723.5 seconds. A bare 0 needs no unit, while an empty string
    // or a unit alone fails.
    EXPECT_EQ(*ParseDuration("1h2m3.5s"), 3723500ms);
    EXPECT_EQ(*ParseDuration("-250ms"), -250ms);
    EXPECT_EQ(*ParseDuration("0"), 0s);
    EXPECT_EQ(*ParseDuration("1.5us"), 1500ns);
    EXPECT_FALSE(ParseDuration("").ok());
    EXPECT_FALSE(ParseDuration("h").ok());
    // 0x1F is hex for 31, and a leading 0 makes -017 octal, which is -15. 08 fails because 8 is
    // not an octal digit. The minimum int64 parses, but its negation overflows.
    EXPECT_EQ(*ParseInt("0x1F"), 31);
    EXPECT_EQ(*ParseInt("-017"), -15);
    EXPECT_EQ(*ParseInt("1_000"), 1000);
    EXPECT_FALSE(ParseInt("08").ok());
    EXPECT_EQ(*ParseInt("-9223372036854775808"), INT64_MIN);
    EXPECT_FALSE(ParseInt("9223372036854775808").ok());
}

TEST(FlagSet, GettersCheckTheType) {
    Parsed p;
    FlagSet fs = makeSet(p);
    ASSERT_FALSE(fs.Parse({"--count=4", "--tag=a"}));
    EXPECT_EQ(*fs.GetInt("count"), 4);
    EXPECT_EQ(*fs.GetStringSlice("tag"), std::vector<std::string>{"a"});
    EXPECT_EQ(fs.GetString("count").error().Message(), "trying to get string value of flag of type int");
    EXPECT_EQ(fs.GetBool("missing").error().Message(), "flag accessed but not defined: missing");
}

// A value type of the caller's own: only listed words are accepted.
class Choice : public Value {
public:
    std::string v = "a";
    std::string String() const override { return v; }
    Error Set(const std::string& s) override {
        // A rejected word leaves v unchanged. A null Error means success.
        if (s != "a" && s != "b") return Errorf("must be one of \"a\" or \"b\"");
        v = s;
        return nullptr;
    }
    std::string Type() const override { return "choice"; }
};

TEST(FlagSet, CustomValue) {
    FlagSet fs;
    auto c = std::make_shared<Choice>();
    fs.Var(c, "pick", "pick one");
    EXPECT_EQ(fs.Lookup("pick")->DefValue, "a");
    // The value's own message follows the standard prefix that names the text and the flag.
    EXPECT_EQ(fs.Parse({"--pick=z"}).Message(), "invalid argument \"z\" for \"--pick\" flag: must be one of \"a\" or \"b\"");
    ASSERT_FALSE(fs.Parse({"--pick", "b"}));
    EXPECT_EQ(c->v, "b");
}

TEST(FlagSet, DuplicateNamesFault) {
    FlagSet fs("dup");
    fs.BoolP("one", "o", false, "");
    // Both a reused long name and a reused shorthand throw, even when the flag's other name is
    // new.
    EXPECT_THROW(fs.Bool("one", false, ""), Fault);
    EXPECT_THROW(fs.BoolP("other", "o", false, ""), Fault);
}

TEST(FlagSet, UsageLines) {
    Parsed p;
    FlagSet fs = makeSet(p);
    // The back-quoted word replaces the type name in the flag column, and it is printed without
    // its quotes.
    fs.String("format", "json", "output `kind`");
    fs.Bool("secret", false, "hidden one");
    ASSERT_FALSE(fs.MarkHidden("secret"));
    fs.Lookup("name")->NoOptDefVal = "anon";
    // Expected layout: visible flags sorted by name with the hidden one left out, and no type word
    // for booleans. Zero defaults are omitted, a string default is quoted and a slice default is
    // bracketed. NoOptDefVal is shown as [="anon"], and all help texts start in one aligned
    // column.
    EXPECT_EQ(fs.FlagUsages(),
              "  -a, --all                    all of them\n"
              "      --big int                a big one\n"
              "      --count int              how many\n"
              "      --format kind            output kind (default \"json\")\n"
              "      --item stringArray       items\n"
              "  -n, --name string[=\"anon\"]   the name\n"
              "  -q, --quiet                  talk less\n"
              "      --ratio float            a ratio\n"
              "      --tag strings            tags (default [x])\n"
              "  -v, --verbose                talk more\n"
              "      --wait duration          how long\n");
}

}  // namespace
}  // namespace platform::cli
