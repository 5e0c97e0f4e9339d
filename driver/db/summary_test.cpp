// Plans, profiles, notifications and GQL status objects read from decoded server maps.
#include <gtest/gtest.h>

#include "driver/db/errors.h"
#include "driver/db/routingtable.h"
#include "driver/db/summary.h"

namespace vyrna::db {
namespace {

using dbtype::List;
using dbtype::Map;
using dbtype::Value;

// The identifier 5 becomes an empty string in place. The children Map{} and "text" are dropped, so
// only A and B remain, and B's integer args leave its Arguments absent.
TEST(Summary, PlanTree) {
    Map m{{"operatorType", "ProduceResults"},
          {"identifiers", List{"n", 5}},
          {"args", Map{{"planner", "COST"}}},
          {"children", List{Map{}, "text", Map{{"operatorType", "A"}}, Map{{"operatorType", "B"}, {"args", 1}}}}};
    Plan p = ParsePlan(m);
    EXPECT_EQ(p.Operator, "ProduceResults");
    EXPECT_EQ(p.Identifiers, (std::vector<std::string>{"n", ""}));
    EXPECT_EQ(p.Arguments, std::optional<Map>(Map{{"planner", "COST"}}));
    ASSERT_EQ(p.Children.size(), 2u);
    EXPECT_EQ(p.Children[0].Operator, "A");
    EXPECT_EQ(p.Children[1].Operator, "B");
    EXPECT_FALSE(p.Children[1].Arguments);

    // Every field here is of the wrong kind, including a children map in place of a list, so the
    // result equals a default Plan.
    Plan odd = ParsePlan(Map{{"operatorType", 3}, {"identifiers", "n"}, {"children", Map{}}});
    EXPECT_EQ(odd, Plan{});
}

// Each child is parsed by ParseProfile itself, so its counters are read. The empty child map is
// dropped, and counters left unset, such as Time, read as 0.
TEST(Summary, ProfileMeasuresEveryNode) {
    Map child{{"operatorType", "Scan"}, {"dbHits", 7}, {"rows", 3}, {"pageCacheHitRatio", 0.25}};
    Map root{{"operatorType", "Root"},   {"pageCacheHits", 5},          {"time", 12},
             {"dbHits", 1.5},            {"pageCacheHitRatio", 1},      {"pageCacheMisses", 2},
             {"children", List{child, Map{}}}};
    ProfiledPlan p = ParseProfile(root);
    EXPECT_EQ(p.Operator, "Root");
    EXPECT_EQ(p.PageCacheHits, 5);
    EXPECT_EQ(p.Time, 12);
    EXPECT_EQ(p.PageCacheMisses, 2);
    EXPECT_EQ(p.DbHits, 0);              // a Float is not an Integer
    EXPECT_EQ(p.PageCacheHitRatio, 0.0);  // an Integer is not a Float
    ASSERT_EQ(p.Children.size(), 1u);
    EXPECT_EQ(p.Children[0].DbHits, 7);
    EXPECT_EQ(p.Children[0].Records, 3);
    EXPECT_EQ(p.Children[0].PageCacheHitRatio, 0.25);
    EXPECT_EQ(p.Children[0].Time, 0);
}

// Each notification field is a text key that falls back to empty.
TEST(Summary, Notifications) {
    Map full{{"code", "Tavo.ClientNotification.Statement.UnknownLabelWarning"},
             {"title", "t"},
             {"description", "d"},
             {"severity", "WARNING"},
             {"category", "UNRECOGNIZED"},
             {"position", Map{{"offset", 4}, {"line", 1}, {"column", "x"}}}};
    // The bare 5 is skipped. The map with a numeric code and a text position still gives one
    // notification with every field empty, so two remain.
    Value list = List{full, 5, Map{{"code", 1}, {"position", "here"}}};
    auto ns = ParseNotifications(&list);
    ASSERT_EQ(ns.size(), 2u);
    EXPECT_EQ(ns[0].Code, "Tavo.ClientNotification.Statement.UnknownLabelWarning");
    EXPECT_EQ(ns[0].Title, "t");
    EXPECT_EQ(ns[0].Description, "d");
    EXPECT_EQ(ns[0].Severity, "WARNING");
    EXPECT_EQ(ns[0].Category, "UNRECOGNIZED");
    // The column "x" is not an Integer, so only that coordinate falls back to 0.
    EXPECT_EQ(ns[0].Position, (std::optional<InputPosition>(InputPosition{4, 1, 0})));
    EXPECT_EQ(ns[1], Notification{});
    EXPECT_TRUE(ParseNotifications(nullptr).empty());
    // A map in place of a list gives no notifications, rather than one built from the map.
    Value notList = Map{{"code", "c"}};
    EXPECT_TRUE(ParseNotifications(&notList).empty());
}

// Status objects count as notifications only when vyrna_code is text.
TEST(Summary, GqlStatusObjects) {
    // The string "skipped" is dropped, which leaves three status objects from the three maps.
    Value list = List{
        Map{{"gql_status", "00000"}, {"status_description", "note: successful completion"}},
        "skipped",
        Map{{"vyrna_code", "Tavo.ClientNotification.X"},
            {"title", "t"},
            {"description", "d"},
            {"diagnostic_record", Map{{"OPERATION_CODE", "42"},
                                      {"_classification", "HINT"},
                                      {"_severity", "INFORMATION"},
                                      {"_position", Map{{"offset", 1}, {"line", 2}, {"column", 3}}}}}},
        Map{{"vyrna_code", 9}, {"diagnostic_record", "none"}},
    };
    auto gs = ParseGqlStatusObjects(&list);
    ASSERT_EQ(gs.size(), 3u);
    EXPECT_EQ(gs[0].GqlStatus, "00000");
    EXPECT_EQ(gs[0].StatusDescription, "note: successful completion");
    EXPECT_FALSE(gs[0].IsNotification);
    EXPECT_EQ(gs[0].Code, "");
    EXPECT_EQ(gs[0].DiagnosticRecord, NewDefaultDiagnosticRecord());
    EXPECT_EQ(gs[0].Classification, "");
    EXPECT_EQ(gs[0].Severity, "");
    EXPECT_FALSE(gs[0].Position);

    EXPECT_TRUE(gs[1].IsNotification);
    EXPECT_EQ(gs[1].Code, "Tavo.ClientNotification.X");
    EXPECT_EQ(gs[1].Title, "t");
    EXPECT_EQ(gs[1].Description, "d");
    EXPECT_EQ(*gs[1].DiagnosticRecord.Get("OPERATION_CODE"), Value("42"));
    // OPERATION and CURRENT_SCHEMA were not sent, so they keep the values
    // NewDefaultDiagnosticRecord gives them.
    EXPECT_EQ(*gs[1].DiagnosticRecord.Get("OPERATION"), Value(""));
    EXPECT_EQ(*gs[1].DiagnosticRecord.Get("CURRENT_SCHEMA"), Value("/"));
    EXPECT_EQ(gs[1].Classification, "HINT");
    EXPECT_EQ(gs[1].Severity, "INFORMATION");
    EXPECT_EQ(gs[1].Position, (std::optional<InputPosition>(InputPosition{1, 2, 3})));

    // A numeric vyrna_code leaves the flag unset, and a diagnostic_record given as text leaves the
    // defaults untouched.
    EXPECT_FALSE(gs[2].IsNotification);
    EXPECT_EQ(gs[2].DiagnosticRecord, NewDefaultDiagnosticRecord());
}

TEST(RoutingTableRecord, Shapes) {
    auto rec = [](std::vector<Value> v) {
        Record r;
        r.Values = std::move(v);
        return r;
    };
    // The two READ entries check that a later entry for a role replaces the earlier list, and
    // OTHER checks that unknown roles are ignored.
    List servers{Map{{"role", "ROUTE"}, {"addresses", List{"a:1", "b:1"}}},
                 Map{{"role", "WRITE"}, {"addresses", List{"a:1"}}},
                 Map{{"role", "READ"}, {"addresses", List{"c:1"}}},
                 Map{{"role", "READ"}, {"addresses", List{"d:1"}}},
                 Map{{"role", "OTHER"}, {"addresses", List{"e:1"}}}};
    // The ttl 300 is an Integer and is copied unchanged.
    auto rt = ParseRoutingTableRecord(rec({300, servers}));
    ASSERT_TRUE(rt);
    EXPECT_EQ(rt->TimeToLive, 300);
    EXPECT_EQ(rt->Routers, (std::vector<std::string>{"a:1", "b:1"}));
    EXPECT_EQ(rt->Writers, std::vector<std::string>{"a:1"});
    EXPECT_EQ(rt->Readers, std::vector<std::string>{"d:1"});  // a later entry of a role replaces
    // The parser never sets DatabaseName, so it stays empty.
    EXPECT_EQ(rt->DatabaseName, "");

    // Each record below has one field missing or of the wrong kind, and each must make the whole
    // parse fail.
    struct Case {
        const char* name;
        Record r;
    } bad[] = {
        {"float ttl", rec({1.5, servers})},
        {"single value", rec({300})},
        {"servers not a list", rec({300, "x"})},
        {"server not a map", rec({300, List{"x"}})},
        {"missing role", rec({300, List{Map{{"addresses", List{"a:1"}}}}})},
        {"missing addresses", rec({300, List{Map{{"role", "READ"}}}})},
        {"address not text", rec({300, List{Map{{"role", "READ"}, {"addresses", List{1}}}}})},
        {"role not text", rec({300, List{Map{{"role", 1}, {"addresses", List{}}}}})},
    };
    // The case name is streamed into the failure message so that a failing shape can be told
    // apart.
    for (const auto& c : bad) EXPECT_FALSE(ParseRoutingTableRecord(c.r)) << c.name;
}

}  // namespace
}  // namespace vyrna::db
