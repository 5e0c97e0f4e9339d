/*
 * Checks the rendering of query results: truncation with its warnings and counts, the exact JSON
 * form of records and values, table cell texts, stats and plan lines, and the whole printed output
 * of renderResults in several formats. Helpers build one-column results and number lists, capture
 * a command's output and error streams, and write a record's JSON to a string.
 */
#include "vyrna-cli/query/render.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <sstream>

#include "common/clicfg/clicfg.h"
#include "common/clicfg/credentials/fakekeyring_test.h"
#include "common/clicfg/testenv_test.h"
#include "platform/cli/command.h"
#include "platform/fs/fs.h"
#include "platform/json/json.h"

namespace vyrnacli::query {
namespace {

namespace dbt = vyrna::dbtype;
using namespace common::clicfg::testing;

// A list of the integers 0 to n-1, so numbers(101) is one item longer than a limit of 100.
dbt::Value numbers(int n) {
    dbt::List l;
    for (int i = 0; i < n; ++i) l.push_back(dbt::Value(i));
    return l;
}

queryResult oneColumn(std::vector<dbt::Value> values) {
    queryResult r;
    r.Columns = {"v"};
    for (auto& v : values) r.Rows.push_back({std::move(v)});
    return r;
}

std::string json(const renderResult& r) {
    std::string s;
    platform::json::Writer w(s);
    r.WriteJSON(w);
    return s;
}

// Binds a fresh command to string streams so each case can inspect what was printed and what was
// warned.
struct Cmd {
    platform::cli::Command cmd{"query"};
    std::ostringstream out, err;
    Cmd() {
        cmd.SetOut(out);
        cmd.SetErr(err);
    }
};

TEST(TruncateResult, RowsAndLists) {
    dbt::Node bigNode;
    bigNode.Props.Set("xs", numbers(500));
    struct Case {
        std::string name;
        queryResult in;
        int64_t truncOver, maxRows;
        bool multi;
        size_t wantRows;
        bool wantTruncated;
        int64_t wantArrays;
        std::string wantErr;
    };
    // lateLists puts its one long list at row 140, past the 100 rows kept.
    std::vector<dbt::Value> rows150(150, dbt::Value(1)), rows100(100, dbt::Value(1));
    std::vector<dbt::Value> lateLists(150, dbt::Value(1));
    lateLists[140] = numbers(101);
    const std::string rowWarn = "warning: truncated to 100 rows (use --max-rows 0 for unlimited)\n";
    const std::string arrWarn1 =
        "warning: truncated 1 arrays larger than 100 items (use --truncate-arrays-over 0 to disable)\n";
    // Each case passes index 2, which shows only in the warning prefix when multi is set.
    const Case cases[] = {
        {"150 rows", oneColumn(rows150), 100, 100, false, 100, true, 0, rowWarn},
        {"unlimited rows", oneColumn(rows150), 100, 0, false, 150, false, 0, ""},
        {"negative row limit keeps all", oneColumn(rows150), 100, -1, false, 150, false, 0, ""},
        {"exactly 100 rows", oneColumn(rows100), 100, 100, false, 100, false, 0, ""},
        {"list of 101", oneColumn({numbers(101)}), 100, 100, false, 1, false, 1, arrWarn1},
        {"list of 100 stays", oneColumn({numbers(100)}), 100, 100, false, 1, false, 0, ""},
        {"two long lists in a map", oneColumn({dbt::Map{{"a", numbers(200)}, {"b", numbers(200)}}}), 100, 100, false,
         1, false, 2,
         "warning: truncated 2 arrays larger than 100 items (use --truncate-arrays-over 0 to disable)\n"},
        {"list of 150 lists counts once", oneColumn({dbt::List(150, numbers(200))}), 100, 100, false, 1, false, 1,
         arrWarn1},
        {"node properties never cut", oneColumn({bigNode}), 100, 100, false, 1, false, 0, ""},
        {"lists off", oneColumn({numbers(101)}), 0, 100, false, 1, false, 0, ""},
        {"dropped rows still count", oneColumn(lateLists), 100, 100, false, 100, true, 1, rowWarn + arrWarn1},
        {"prefix when multi", oneColumn(rows150), 100, 100, true, 100, true, 0, "statement 2: " + rowWarn},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Cmd k;
        // The list of 150 lists counts once because the outer list is emptied before its elements
        // are visited. The node case stays whole because truncation descends only into maps and
        // lists.
        renderResult r = truncateResult(k.cmd, c.in, c.truncOver, c.maxRows, c.multi, 2);
        EXPECT_EQ(r.rows.size(), c.wantRows);
        EXPECT_EQ(r.truncated, c.wantTruncated);
        EXPECT_EQ(r.arraysTruncated, c.wantArrays);
        // The error stream must hold exactly the expected warnings, the row warning before the
        // array one.
        EXPECT_EQ(k.err.str(), c.wantErr);
    }
}

TEST(TruncateResult, ReplacesLongListsAndPadsShortRows) {
    queryResult q;
    q.Columns = {"a", "b"};
    // The row has one cell for two columns. With a limit of 2, only xs, holding three items, is
    // emptied.
    q.Rows = {{dbt::Map{{"xs", numbers(3)}, {"ys", numbers(1)}}}};
    Cmd k;
    renderResult r = truncateResult(k.cmd, q, 2, 100, false, 1);
    // The missing b is written as null and only one list is counted.
    EXPECT_EQ(json(r), R"({"columns":["a","b"],"rows":[{"a":{"xs":[],"ys":[0]},"b":null}],"truncated":false,)"
                       R"("arrays_truncated":1})");
}

TEST(RenderResult, JSONForm) {
    dbt::Node n{7, "4:x:7", {"Person"}, dbt::Map{{"name", "A<&>"}}};
    dbt::Relationship rel{1, "5:x:1", 7, "4:x:7", 8, "4:x:8", "KNOWS", {}};
    renderResult r;
    // With duplicate z columns, the row objects keep a single z with the last column's value, and
    // keys come out as a before z.
    r.columns = {"z", "a", "z"};
    r.rows = {{dbt::Value(n), dbt::Value(dbt::Bytes{1, 2, 3}), dbt::Value(dbt::Point2D{1.5, 2, 7203})}};
    // The first "z" column is hidden by the second one, as in a map filled column by column.
    r.rows.push_back({dbt::Value(dbt::Point3D{1, 2, 3, 9157}), dbt::Value(rel),
                      dbt::Value(dbt::VectorFloat32{{0.1f, 1.0f}})});
    writeStats s;
    s.NodesCreated = 1;
    s.LabelsAdded = 2;
    r.stats = s;
    // The leaf has no arguments and zero page-cache counters, so those keys are absent from its
    // JSON.
    planNode child{"Scan", nullptr, {"n"}, {}, 3, 4, 5000, 0, 0};
    // The arguments are given as b then a, but the expected text lists them a then b.
    r.profile = std::make_shared<planNode>(planNode{"Produce", std::make_shared<platform::json::Value>(
                                                                   platform::json::Value{{"b", 1}, {"a", "x"}}),
                                                    {}, {child}, 0, 0, 0, 0, 0});
    // No plan key appears because only profile is set; the float32 0.1 is expected to print as
    // 0.1.
    EXPECT_EQ(json(r),
              R"({"columns":["z","a","z"],"rows":[)"
              R"({"a":"AQID","z":{"X":1.5,"Y":2,"SpatialRefId":7203}},)"
              R"({"a":{"Id":1,"ElementId":"5:x:1","StartId":7,"StartElementId":"4:x:7","EndId":8,)"
              R"("EndElementId":"4:x:8","Type":"KNOWS","Props":{}},"z":{"Elems":[0.1,1]}}],)"
              R"("truncated":false,"arrays_truncated":0,"stats":{"nodes_created":1,"labels_added":2},)"
              R"("profile":{"operator":"Produce","arguments":{"a":"x","b":1},"children":[{"operator":"Scan",)"
              R"("identifiers":["n"],"rows":3,"db_hits":4,"time":5000}]}})");
    renderResult nodeOnly;
    nodeOnly.columns = {"n"};
    nodeOnly.rows = {{dbt::Value(n)}};
    EXPECT_EQ(json(nodeOnly), R"({"columns":["n"],"rows":[{"n":{"Id":7,"ElementId":"4:x:7","Labels":["Person"],)"
                              R"("Props":{"name":"A\u003c\u0026\u003e"}}}],"truncated":false,"arrays_truncated":0})");
    EXPECT_EQ(json(errorResult("boom")),
              R"({"columns":[],"rows":[],"truncated":false,"arrays_truncated":0,"error":"boom"})");
}

TEST(FormatCell, Texts) {
    EXPECT_EQ(formatCell(dbt::Value()), "null");
    // Control characters in table cells become ?.
    EXPECT_EQ(formatCell(dbt::Value("a\x01" "b")), "a?b");
    EXPECT_EQ(formatCell(numbers(2)), "[0,1]");
    EXPECT_EQ(formatCell(dbt::Value(dbt::Map{{"k", true}})), R"({"k":true})");
    EXPECT_EQ(formatCell(dbt::Value(2.5)), "2.5");
}

TEST(FormatStatsLine, NounsInOrder) {
    writeStats s;
    EXPECT_EQ(formatStatsLine(s), "");
    // Counters set out of order still print in the fixed noun order, singular for 1 and plural
    // otherwise.
    s.LabelsAdded = 1;
    s.NodesCreated = 1;
    s.PropertiesSet = 1;
    EXPECT_EQ(formatStatsLine(s), "1 node created, 1 property set, 1 label added");
    s.NodesCreated = 2;
    s.SystemUpdates = 3;
    s.IndexesAdded = 1;
    EXPECT_EQ(formatStatsLine(s), "2 nodes created, 1 property set, 1 label added, 1 index added, 3 system updates");
}

TEST(FormatPlanTree, IndentAndProfileSuffix) {
    // The leaf appears under both mid and root and is printed in both places. Times of 999, 1000
    // and 2999 show the integer division by 1000.
    planNode leaf{"Scan\x07", nullptr, {"n", "m"}, {}, 10, 20, 2999, 0, 0};
    planNode mid{"Filter", nullptr, {}, {leaf}, 5, 6, 1000, 0, 0};
    planNode root{"Produce", nullptr, {"n"}, {mid, leaf}, 1, 2, 999, 0, 0};
    EXPECT_EQ(formatPlanTree(root, true, 0),
              (std::vector<std::string>{"Produce => n (rows: 1, dbHits: 2, time: 0µs)",
                                        "  Filter (rows: 5, dbHits: 6, time: 1µs)",
                                        "    Scan? => n, m (rows: 10, dbHits: 20, time: 2µs)",
                                        "  Scan? => n, m (rows: 10, dbHits: 20, time: 2µs)"}));
    // A starting depth of 1 indents the root by two spaces, and without profiling no counters are
    // shown.
    EXPECT_EQ(formatPlanTree(mid, false, 1), (std::vector<std::string>{"  Filter", "    Scan? => n, m"}));
}

// The fixture gives each test a fake environment, a scoped config prefix, a fake keyring and a
// config on an in-memory file system, so the output format can be set per render.
struct RenderResultsTest : ::testing::Test {
    FakeEnv env;
    common::clicfg::ScopedConfigPrefix prefix{kRoot};
    ScopedKeyring keyring;
    common::clicfg::ConfigPtr cfg = common::clicfg::NewConfig(platform::fs::NewMemFs(), "1.0.0");

    std::string render(const std::string& format, const std::vector<renderResult>& results) {
        // The format is set on the global config before each render, and Set is expected to return
        // false.
        EXPECT_FALSE(cfg->Global->Set("format", format));
        Cmd k;
        renderResults(k.cmd, *cfg, results);
        return k.out.str();
    }
};

TEST_F(RenderResultsTest, FormatsAndSideChannels) {
    Cmd k;
    queryResult q = oneColumn({dbt::Value("x\x01")});
    writeStats s;
    s.NodesCreated = 1;
    q.Stats = s;
    q.Plan = std::make_shared<planNode>(planNode{"Create", nullptr, {"n"}, {}, 0, 0, 0, 0, 0});
    renderResult one = truncateResult(k.cmd, q, 100, 100, false, 1);

    EXPECT_EQ(render("json", {one}),
              "{\n\t\"columns\": [\n\t\t\"v\"\n\t],\n\t\"rows\": [\n\t\t{\n\t\t\t\"v\": \"x\\u0001\"\n\t\t}\n\t],\n"
              "\t\"truncated\": false,\n\t\"arrays_truncated\": 0,\n\t\"stats\": {\n\t\t\"nodes_created\": 1\n\t},\n"
              "\t\"plan\": {\n\t\t\"operator\": \"Create\",\n\t\t\"identifiers\": [\n\t\t\t\"n\"\n\t\t]\n\t}\n}\n");
    // No results still print an empty JSON list in JSON format, but nothing at all in table
    // format.
    EXPECT_EQ(render("json", {}), "[]\n");
    EXPECT_EQ(render("table", {}), "");
    std::string two = render("json", {one, one});
    EXPECT_EQ(two.front(), '[');
    EXPECT_EQ(nlohmann::json::parse(two).size(), 2u);

    std::string table = render("table", {one});
    EXPECT_NE(table.find("x?"), std::string::npos) << table;
    // In table format, the stats line and then the plan line end the output.
    const std::string tail = "1 node created\nCreate => n\n";
    ASSERT_GE(table.size(), tail.size());
    EXPECT_EQ(table.substr(table.size() - tail.size()), tail) << table;
    std::string tables = render("table", {one, one});
    // With two statements, all stats lines come before all plan lines, each prefixed with its
    // statement number.
    EXPECT_NE(tables.find("statement 1: 1 node created\nstatement 2: 1 node created\n"
                          "statement 1: Create => n\nstatement 2: Create => n\n"),
              std::string::npos)
        << tables;
    std::string toon = render("toon", {one});
    EXPECT_EQ(toon.find("Create =>"), std::string::npos) << toon;  // plan lines only in the table form
}

}  // namespace
}  // namespace vyrnacli::query
