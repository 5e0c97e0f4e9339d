/*
 * Tests the output layer: format resolution, table cells, the three forms of single and listed
 * results, raw-body passthrough, control stripping and WalkStrings. Most tests pin the agent and
 * terminal hooks with EnvGuard, so the resolved format does not depend on the machine running
 * them. Results are built from two JSON texts: one feeds the table rows and one the ordered JSON
 * form, so each format can be checked on its own. The last test drives the overloads that take a
 * command and a configuration, through the command's output stream.
 */
#include "common/output/output.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <sstream>

#include "common/clicfg/clicfg.h"
#include "common/clicfg/testenv_test.h"
#include "platform/cli/command.h"
#include "platform/fs/fs.h"
#include "platform/json/json.h"

using namespace common::output;
using platform::json::Ordered;
using platform::json::Value;

namespace {

// Sets the replaceable tests for the length of a test.
struct EnvGuard {
    // Saves the current hooks on construction and restores them in the destructor, so each test or
    // loop iteration leaves the globals as it found them.
    std::function<bool()> agent = IsAgent, tty = StdoutIsTerminal;
    EnvGuard(bool isAgent, bool isTty) {
        IsAgent = [isAgent] { return isAgent; };
        StdoutIsTerminal = [isTty] { return isTty; };
    }
    ~EnvGuard() {
        IsAgent = agent;
        StdoutIsTerminal = tty;
    }
};

// rows feeds only the table path and form only json and toon. Ordered keeps the declared key
// order, which the json output preserves.
struct Result : ResponseData {
    Value rows;
    Ordered form;
    Value AsArray() const override { return rows; }
    void WriteJSON(platform::json::Writer& w) const override { w.Write(form); }
};

Result record(const char* rowsJson, const char* formJson) {
    Result r;
    r.rows = Value::parse(rowsJson);
    r.form = Ordered::parse(formJson);
    return r;
}

std::string printMap(std::string_view format, const ResponseData& r, const std::vector<std::string>& fields) {
    std::ostringstream out;
    PrintBodyMap(out, format, r, fields);
    return out.str();
}

std::string passthrough(std::string_view format, std::string_view body) {
    std::ostringstream out;
    PrintPassthrough(out, format, body);
    return out.str();
}

// Explicit lowercase settings beat the environment. Anything else, including "default", empty and
// "TABLE", goes to the agent check first, then the terminal check, then json.
TEST(ResolveOutput, SettingThenAgentThenTerminal) {
    struct Case {
        std::string setting;
        bool agent, tty;
        std::string want;
    };
    const Case cases[] = {
        {"default", false, false, "json"}, {"default", true, false, "toon"}, {"default", false, true, "table"},
        {"", true, true, "toon"},          {"table", true, false, "table"},  {"json", false, true, "json"},
        {"toon", false, true, "toon"},     {"TABLE", false, false, "json"},
    };
    for (const auto& c : cases) {
        // The guard sits inside the loop, so each case sets and then restores the hooks.
        EnvGuard g(c.agent, c.tty);
        EXPECT_EQ(ResolveOutput(c.setting), c.want) << c.setting << c.agent << c.tty;
    }
}

TEST(PrintBodyMap, TableCells) {
    EnvGuard g(false, false);
    struct Case {
        const char* name;
        const char* row;
        std::string path;
        std::vector<std::string> cell;  // the cell's lines
    };
    const Case cases[] = {
        {"path through text", R"({"conn":"text"})", "conn:uri", {""}},
        {"path through map", R"({"conn":{"uri":"vorn://h"}})", "conn:uri", {"vorn://h"}},
        {"missing", R"({})", "x", {""}},
        {"null", R"({"x":null})", "x", {""}},
        {"integer", R"({"x":3})", "x", {"3"}},
        {"float", R"({"x":1.5})", "x", {"1.5"}},
        {"integral float", R"({"x":2.0})", "x", {"2"}},
        {"large float", R"({"x":1e21})", "x", {"1000000000000000000000"}},
        {"bool", R"({"x":false})", "x", {"false"}},
        {"escape character", R"({"x":"a\u001bb"})", "x", {"a?b"}},
        {"list of texts", R"({"x":["a","b"]})", "x", {"[", "  \"a\",", "  \"b\"", "]"}},
        {"map", R"({"x":{"z":1,"a":"v","n":[1e21,null]}})", "x", {"map[a:v n:[1e+21 <nil>] z:1]"}},
        {"multi-line text", R"({"x":"one\ntwo"})", "x", {"one", "two"}},
    };
    // Builds the expected box from the cell lines. The width is the longest of the lines and the
    // header, the bar is that width plus two for padding, and the header is upper-cased. For
    // "integer" on path "x", the width is 1 and the bar is three dashes.
    for (const auto& c : cases) {
        Result r;
        r.rows = Value::array({Value::parse(c.row)});
        std::string got = printMap("table", r, {c.path});
        size_t w = 0;
        for (const auto& l : c.cell) w = std::max(w, l.size());
        w = std::max(w, c.path.size());
        std::string bar;
        // The border character takes several bytes, so the bar is built by appending rather than
        // with a single-char std::string repeat.
        for (size_t i = 0; i < w + 2; ++i) bar += "─";
        std::string upper = c.path;
        for (auto& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
        std::string want = "┌" + bar + "┐\n│ " + upper + std::string(w - upper.size(), ' ') + " │\n├" + bar + "┤\n";
        for (const auto& l : c.cell) want += "│ " + l + std::string(w - l.size(), ' ') + " │\n";
        want += "└" + bar + "┘\n";
        EXPECT_EQ(got, want) << c.name;
    }
    // The JSON output of the same text escapes the control character instead.
    auto esc = record("[]", R"({"esc":"x\u001by"})");
    // The same control byte that the table turns into "?" appears here as a JSON escape.
    EXPECT_EQ(printMap("json", esc, {}), "{\n\t\"esc\": \"x\\u001by\"\n}\n");
}

TEST(PrintBodyMap, JsonAndToonForms) {
    EnvGuard g(false, false);
    auto r = record("[]", R"({"name":"films","size":2.0,"tags":["<a>"],"ctl":"a\u0007b"})");
    EXPECT_EQ(printMap("json", r, {"name"}),
              "{\n\t\"name\": \"films\",\n\t\"size\": 2,\n\t\"tags\": [\n\t\t\"\\u003ca\\u003e\"\n\t],\n"
              "\t\"ctl\": \"a\\u0007b\"\n}\n");
    // Toon goes through a generic value, so its keys come out sorted and the control byte becomes
    // "?". Json keeps the declared order and escapes it. Both print 2.0 as 2.
    EXPECT_EQ(printMap("toon", r, {"name"}), "ctl: a?b\nname: films\nsize: 2\ntags[#1]: <a>\n");
    // No rows: the header inside the border.
    EXPECT_EQ(printMap("table", r, {"name"}), "┌──────┐\n│ NAME │\n└──────┘\n");
    // No columns: an empty line.
    EXPECT_EQ(printMap("table", r, {}), "\n");
}

TEST(PrintBodyMaps, ListInEachFormat) {
    EnvGuard g(false, false);
    auto a = record(R"([{"id":1}])", R"({"id":1})");
    auto b = record(R"([{"id":2}])", R"({"id":2})");
    std::vector<const ResponseData*> items{&a, &b};
    std::ostringstream json, toon, table;
    PrintBodyMaps(json, "json", items, {{"id"}, {"id"}});
    PrintBodyMaps(toon, "toon", items, {{"id"}, {"id"}});
    PrintBodyMaps(table, "table", items, {{"id"}, {"id"}});
    EXPECT_EQ(json.str(), "[\n\t{\n\t\t\"id\": 1\n\t},\n\t{\n\t\t\"id\": 2\n\t}\n]\n");
    // Toon sees both items as one uniform array and prints the tabular form with a count of two.
    EXPECT_EQ(toon.str(), "[#2]{id}:\n  1\n  2\n");
    EXPECT_EQ(table.str(),
              "┌────┐\n│ ID │\n├────┤\n│ 1  │\n└────┘\n"
              "\n"
              "┌────┐\n│ ID │\n├────┤\n│ 2  │\n└────┘\n");
    // Fewer column lists than items: the extra item prints as a table without columns.
    std::ostringstream few;
    // The second item has no field list, so its table is an empty line. Added to the blank
    // separator, that gives the two newlines after the first box.
    PrintBodyMaps(few, "table", items, {{"id"}});
    EXPECT_EQ(few.str(), "┌────┐\n│ ID │\n├────┤\n│ 1  │\n└────┘\n\n\n");
}

TEST(PrintPassthrough, Table) {
    EnvGuard g(false, false);
    struct Case {
        const char* name;
        const char* body;
        const char* want;
    };
    // Each case maps a body to its table or to its fallback. A fallback is the body with control
    // bytes replaced and a newline added, so for control-free bodies it equals the input plus a
    // newline.
    const Case cases[] = {
        {"data rows with keys in sorted first-seen order", R"({"data":[{"b":1,"a":"x"},{"c":true}],"links":{}})",
         "┌───┬───┬──────┐\n│ A │ B │ C    │\n├───┼───┼──────┤\n│ x │ 1 │      │\n│   │   │ true │\n└───┴───┴──────┘\n"},
        {"data object in an envelope", R"({"data":{"id":"i1"},"links":{"self":"/x"}})",
         "┌────┐\n│ ID │\n├────┤\n│ i1 │\n└────┘\n"},
        {"data object beside another key", R"({"data":{"id":"i1"},"total":1})",
         "┌────────────┬───────┐\n│ DATA       │ TOTAL │\n├────────────┼───────┤\n│ map[id:i1] │ 1     │\n"
         "└────────────┴───────┘\n"},
        {"data text only", R"({"data":"hello"})", "{\"data\":\"hello\"}\n"},
        {"data text beside links", R"({"data":"hello","links":[]})", "{\"data\":\"hello\",\"links\":[]}\n"},
        {"key with a colon", R"([{"a:b":1}])", "[{\"a:b\":1}]\n"},
        {"not JSON, controls replaced", "oops\x1b[2J", "oops?[2J\n"},
        {"top-level number", "42\n", "42\n"},
        {"empty array", "[]", "[]\n"},
        {"array of non-objects", R"([1,2])", "[1,2]\n"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(passthrough("table", c.body), c.want) << c.name;
    }
}

TEST(PrintPassthrough, JsonToonAndEmpty) {
    EnvGuard g(false, false);
    // An empty body writes nothing in any format.
    EXPECT_EQ(passthrough("json", ""), "");
    EXPECT_EQ(passthrough("toon", ""), "");
    // Json passthrough writes control bytes as they came.
    EXPECT_EQ(passthrough("json", "{\"a\":\"\x1b\"}"), "{\"a\":\"\x1b\"}\n");  // unchanged bytes
    EXPECT_EQ(passthrough("json", "not json\n"), "not json\n");
    EXPECT_EQ(passthrough("toon", R"({"b":[{"x":1},{"x":2}],"a":"t\u0001"})"), "a: t?\nb[#2]{x}:\n  1\n  2\n");
    // A number above the signed 64-bit range survives as unsigned, digit for digit.
    EXPECT_EQ(passthrough("toon", R"({"n":12345678901234567890})"), "n: 12345678901234567890\n");
    // Invalid JSON falls back to the raw text, with the BEL byte replaced.
    EXPECT_EQ(passthrough("toon", "{bad\x07"), "{bad?\n");
    // Too deep for TOON: printed as text. Deeper than any decoder takes: the same.
    std::string deep = std::string(5000, '[') + std::string(5000, ']');
    EXPECT_EQ(passthrough("toon", deep), deep + "\n");
    EXPECT_EQ(passthrough("table", deep), deep + "\n");
    std::string deeper = std::string(20000, '[') + std::string(20000, ']');
    EXPECT_EQ(passthrough("toon", deeper), deeper + "\n");
}

TEST(StripControl, ReplacesOnlyControls) {
    struct Case {
        std::string in, want;
    };
    // Tab, carriage return and newline are kept, while ESC, NUL and DEL are replaced. Two-byte C1
    // codes are kept. An invalid byte is replaced only when a control byte elsewhere forces
    // decoding, and a multibyte character before a control byte is copied whole.
    const Case cases[] = {
        {"plain\ttext\r\n", "plain\ttext\r\n"},
        {"a\x1b[31mb", "a?[31mb"},
        {std::string("nul\0x", 5), "nul?x"},
        {"del\x7f", "del?"},
        {"\xC2\x85 kept \xC2\x9F", "\xC2\x85 kept \xC2\x9F"},
        {"bad\xff\x01", "bad\xEF\xBF\xBD?"},
        {"bad\xff only", "bad\xff only"},  // nothing to replace: unchanged
        {"\xE4\xB8\xAD\x01", "\xE4\xB8\xAD?"},
    };
    for (const auto& c : cases) EXPECT_EQ(StripControl(c.in), c.want) << c.in;
}

TEST(WalkStrings, KeysAndStringsNewValue) {
    Value v = Value::parse(R"({"k\u0001":["a\u0002",{"x":"\u0003"}],"n":1,"t":true,"z":null})");
    // StripControl serves as fn, so keys and nested strings change while numbers, booleans and
    // null are copied over.
    Value w = WalkStrings(v, StripControl);
    EXPECT_EQ(w, Value::parse(R"({"k?":["a?",{"x":"?"}],"n":1,"t":true,"z":null})"));
    EXPECT_EQ(v["n"], 1);
    EXPECT_TRUE(v.contains("k\x01"));  // the input is unchanged
}

}  // namespace

namespace {

// Runs with the terminal hook on and a fresh configuration on an in-memory filesystem. An unset
// format resolves to table. Binding the format to json then switches both the map and the
// passthrough output to json on the command's stream.
TEST(PrintBodyMap, CommandStreamAndBoundFormat) {
    EnvGuard g(false, true);
    // Points the configuration lookup at the test root, so no real home directory is read.
    common::clicfg::testing::FakeEnv env({{"HOME", "/home/tester"}, {"XDG_CONFIG_HOME", common::clicfg::testing::kRoot}});
    auto cfg = common::clicfg::NewConfig(platform::fs::NewMemFs(), "dev");
    platform::cli::Command cmd("x");
    std::ostringstream out;
    cmd.SetOut(out);
    EXPECT_EQ(ResolveOutput(cmd, *cfg), "table");  // nothing set, a terminal
    cfg->Global->BindFormat([] { return std::optional<std::string>("json"); });
    EXPECT_EQ(ResolveOutput(cmd, *cfg), "json");
    auto r = record(R"([{"id":1}])", R"({"id":1})");
    PrintBodyMap(cmd, *cfg, r, {"id"});
    PrintPassthrough(cmd, *cfg, "{}");
    // The passthrough body "{}" comes out unchanged, with one added newline.
    EXPECT_EQ(out.str(), "{\n\t\"id\": 1\n}\n{}\n");
}

}  // namespace
