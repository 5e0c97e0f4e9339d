/*
 * Tests the execution helpers that need no database. The tests cover coerceDriverValue's text
 * forms for each temporal kind, its conversion inside lists, maps, nodes, relationships and paths,
 * and unchanged pass-through of other kinds. Further tests show redactPlanArguments scrubbing
 * secrets and control characters at any depth. Others check that openDriver calls the replaceable
 * driverOpener once and categorises its failure, and that the run functions refuse a null
 * connection or a connection without a driver.
 */
#include "vyrna-cli/query/execute.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "common/clierr/clierr.h"
#include "common/redact/redact.h"
#include "platform/json/json.h"

namespace vyrnacli::query {
namespace {

namespace dbt = vyrna::dbtype;

// Dereferences without checking, so every instant passed in must be valid.
dbt::TimeValue utc(int64_t seconds, int64_t nanos) { return *dbt::TimeValue::FromInstant(seconds, nanos, dbt::Zone::Utc()); }

TEST(CoerceDriverValue, PrintableForms) {
    const int64_t day = 86400;
    // 2024-03-05 is day 19787 after the epoch.
    dbt::Date d{utc(19787 * day, 0)};
    // 500,000,000 ns prints as ".5": trailing zeros of the fraction are dropped.
    dbt::LocalTime half{*dbt::TimeValue::FromWall(12 * 3600, 500'000'000, dbt::Zone::Utc())};
    // Offset 0 prints as "Z", and 8·3600+60+2 seconds gives 08:01:02.
    dbt::Time zulu{*dbt::TimeValue::FromWallOffset(8 * 3600 + 60 + 2, 0, 0)};
    // An offset of 5·3600+1800 = 19800 s prints as +05:30, and all nine fraction digits are kept.
    dbt::Time east{*dbt::TimeValue::FromWallOffset(23 * 3600, 123'456'789, 5 * 3600 + 1800)};
    // 1000 ns prints as .000001, and −8100 s prints as -02:15.
    dbt::Time west{*dbt::TimeValue::FromWallOffset(0, 1000, -(2 * 3600 + 15 * 60))};
    // 3661 s past midnight gives 01:01:01, and 10 ns gives .00000001.
    dbt::LocalDateTime ldt{*dbt::TimeValue::FromWall(19787 * day + 3661, 10, dbt::Zone::Utc())};
    // Midnight UTC seen at offset −3600 s is 23:00 on the previous day.
    dbt::TimeValue zoned = *dbt::TimeValue::FromInstantOffset(19787 * day, 0, -3600);
    struct Case {
        dbt::Value in;
        std::string want;
    };
    const Case cases[] = {
        {d, "2024-03-05"},
        {half, "12:00:00.5"},
        {zulu, "08:01:02Z"},
        {east, "23:00:00.123456789+05:30"},
        {west, "00:00:00.000001-02:15"},
        {ldt, "2024-03-05T01:01:01.00000001"},
        {zoned, "2024-03-04T23:00:00-01:00"},
        {dbt::Duration{14, 3, 61, 0}, dbt::Duration{14, 3, 61, 0}.String()},
    };
    for (const auto& c : cases) {
        auto out = coerceDriverValue(c.in);
        ASSERT_TRUE(out.Is<std::string>()) << c.want;
        EXPECT_EQ(*out.Get<std::string>(), c.want);
    }

    dbt::Node n{1, "4:x:1", {"P"}, dbt::Map{{"born", d}, {"n", 3}}};
    dbt::Relationship r{2, "5:x:2", 1, "4:x:1", 1, "4:x:1", "R", dbt::Map{{"at", zulu}}};
    dbt::Value nested = dbt::Map{{"l", dbt::List{d, dbt::Value(1)}}, {"node", n}, {"path", dbt::Path{{n}, {r}}}};
    dbt::Value out = coerceDriverValue(nested);
    const auto& m = *out.Get<dbt::Map>();
    EXPECT_EQ(*m.Get("l")->Get<dbt::List>()->at(0).Get<std::string>(), "2024-03-05");
    EXPECT_EQ(*m.Get("node")->Get<dbt::Node>()->Props.Get("born")->Get<std::string>(), "2024-03-05");
    const auto& p = *m.Get("path")->Get<dbt::Path>();
    EXPECT_EQ(*p.Nodes[0].Props.Get("born")->Get<std::string>(), "2024-03-05");
    EXPECT_EQ(*p.Relationships[0].Props.Get("at")->Get<std::string>(), "08:01:02Z");

    // Other kinds pass unchanged.
    for (const dbt::Value& v : {dbt::Value(), dbt::Value(true), dbt::Value(3), dbt::Value(2.5), dbt::Value("t"),
                                dbt::Value(dbt::Bytes{1}), dbt::Value(dbt::Point2D{1, 2, 7203}),
                                dbt::Value(dbt::VectorInt8{{1, 2}})})
        EXPECT_EQ(coerceDriverValue(v), v);
}

TEST(RedactPlanArguments, SecretsAndControlCharacters) {
    // After registration, the redactor replaces this text with ***.
    common::redact::RegisterSecretValue("plan-secret-xyz");
    auto args = redactPlanArguments(dbt::Map{
        {"Details", "n.name STARTS WITH plan-secret-xyz"},
        {"nested", dbt::Map{{"k\x01", dbt::List{dbt::Value("a\x02"), dbt::Value(1)}}}},
        {"rows", 5},
    });
    ASSERT_TRUE(args);
    // Control characters become ? in keys and values alike, while numbers pass unchanged.
    EXPECT_EQ(platform::json::Marshal(*args),
              R"({"Details":"n.name STARTS WITH ***","nested":{"k?":["a?",1]},"rows":5})");
    // An empty argument map yields no object at all.
    EXPECT_EQ(redactPlanArguments({}), nullptr);
}

TEST(OpenDriver, CategorisedAndOnce) {
    int opened = 0;
    // The original opener is restored before any assertion can abort the test, so the fake cannot
    // leak into later tests.
    auto saved = driverOpener;
    driverOpener = [&](const std::string& uri, const std::string& user, const std::string&, const std::string& ua,
                       bool) -> platform::Result<DriverPtr> {
        ++opened;
        EXPECT_EQ(uri, "vorn://nowhere:1");
        EXPECT_EQ(user, "u");
        EXPECT_EQ(ua, "vyrna-cli/v1");
        return platform::NewError("bad scheme");
    };
    conn c;
    c.URI = "vorn://nowhere:1";
    c.Username = "u";
    c.UserAgent = "vyrna-cli/v1";
    platform::Error e = c.openDriver();
    driverOpener = saved;
    ASSERT_TRUE(e);
    EXPECT_EQ(e.Message(), "query: open driver: bad scheme");
    auto* ce = common::clierr::AsCLIError(e);
    ASSERT_NE(ce, nullptr);
    EXPECT_EQ(ce->Code, 8);
    // Exactly one open attempt is made.
    EXPECT_EQ(opened, 1);
}

TEST(RunStatements, GuardsWithoutConnectionOrDriver) {
    auto none = runStatementResponse(platform::Context::Background(), nullptr, "RETURN 1", nullptr, true);
    ASSERT_FALSE(none.ok());
    EXPECT_EQ(none.error().Message(), "query: nil connection");
    conn c;
    auto closed = runStatementsResponse(platform::Context::Background(), &c, {"RETURN 1"}, nullptr, true);
    ASSERT_FALSE(closed.ok());
    EXPECT_EQ(closed.error().Message(), "query: connection driver not opened (call openDriver first)");
    // A missing driver is categorised with the same code that the failed open gets above.
    EXPECT_EQ(common::clierr::AsCLIError(closed.error())->Code, 8);
}

}  // namespace
}  // namespace vyrnacli::query
