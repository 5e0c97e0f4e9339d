/*
 * Checks the parts of the connection contract that need no socket: how notification filters become
 * request metadata for each protocol version, the version gates for notification filtering and
 * session re-authentication with their exact error texts, a token acting as its own manager, and
 * the agent strings built into the driver. Where the same call repeats, the cases are in a table.
 */
#include "driver/internal/db/connection.h"

#include <gtest/gtest.h>

#include "driver/internal/vornagent/vornagent.h"

namespace vyrna::internal::idb {
namespace {

// Builds a list of text values, the shape the expected metadata uses for disabled categories or
// classifications.
dbtype::List texts(std::vector<std::string> l) {
    dbtype::List out;
    for (auto& s : l) out.emplace_back(s);
    return out;
}

TEST(NotificationConfigTest, ToMeta) {
    const char* cats = "notifications_disabled_categories";
    const char* clas = "notifications_disabled_classifications";
    struct Case {
        const char* name;
        NotificationConfig cfg;
        ProtocolVersion v;
        dbtype::Map want;
    };
    // Each case is a name, the filters, a version and the expected map. An empty severity writes
    // nothing. A "none" flag writes an empty list and drops any listed names. Classifications,
    // when given, override categories. Version 5.4 writes the categories key, while 5.5 and 6.0
    // write the classifications key with the same list.
    std::vector<Case> cases = {
        {"empty", {}, {5, 8}, {}},
        {"severity only", {"WARNING", {}, {}}, {5, 2}, {{"notifications_minimum_severity", "WARNING"}}},
        {"none wins over listed categories", {"", {{"HINT"}, true}, {}}, {5, 4}, {{cats, dbtype::List{}}}},
        {"classification none", {"", {}, {{}, true}}, {6, 0}, {{clas, dbtype::List{}}}},
        {"classifications replace categories", {"", {{"HINT"}, false}, {{"PERFORMANCE"}, false}}, {5, 4},
         {{cats, texts({"PERFORMANCE"})}}},
        {"5.4 key", {"", {{"HINT"}, false}, {}}, {5, 4}, {{cats, texts({"HINT"})}}},
        {"5.5 key", {"", {{"HINT"}, false}, {}}, {5, 5}, {{clas, texts({"HINT"})}}},
        {"6.0 key", {"OFF", {{"HINT"}, false}, {}}, {6, 0},
         {{clas, texts({"HINT"})}, {"notifications_minimum_severity", "OFF"}}},
    };
    for (const auto& c : cases) {
        dbtype::Map m;
        c.cfg.ToMeta(m, c.v);
        EXPECT_TRUE(m == c.want) << c.name;
    }
}

TEST(FeatureChecksTest, NotificationFiltering) {
    NotificationConfig sev{"WARNING", {}, {}};
    NotificationConfig none{"", {{}, true}, {}};
    // A non-null error tests true. Severity filtering on 5.1 and a "none" category on 4.4 are
    // refused. Version 5.2 passes, and so does an empty configuration on 5.0 to 5.2.
    EXPECT_TRUE(CheckNotificationFiltering({5, 1}, "h:1", sev));
    EXPECT_TRUE(CheckNotificationFiltering({4, 4}, "h:1", none));
    EXPECT_FALSE(CheckNotificationFiltering({5, 2}, "h:1", sev));
    for (int minor : {0, 1, 2})
        EXPECT_FALSE(CheckNotificationFiltering({5, minor}, "h:1", NotificationConfig{})) << minor;
    auto err = CheckNotificationFiltering({5, 0}, "h:1", sev);
    ASSERT_TRUE(err.As<vyrna::db::FeatureNotSupportedError>());
    EXPECT_EQ(err.Message(), "Server h:1 does not support: notification filtering (requires least server v5.7)");
}

TEST(FeatureChecksTest, ReAuth) {
    // Only a token marked as coming from a session is gated; the driver's own token passes on 5.0.
    ReAuthToken session{std::make_shared<Token>(), true, false};
    ReAuthToken driver{std::make_shared<Token>(), false, false};
    auto err = CheckReAuth(session, {5, 0}, "db.example:7687");
    ASSERT_TRUE(err.As<vyrna::db::FeatureNotSupportedError>());
    EXPECT_EQ(err.Message(), "Server db.example:7687 does not support: session auth (requires least server v5.5)");
    EXPECT_TRUE(CheckReAuth(session, {4, 4}, "x"));
    EXPECT_FALSE(CheckReAuth(driver, {5, 0}, "x"));
    EXPECT_FALSE(CheckReAuth(session, {5, 1}, "x"));
    EXPECT_FALSE(CheckReAuth(session, {6, 0}, "x"));
}

// A bare token serves as its own manager: it returns its entries unchanged and reports the
// security failure as not handled.
TEST(TokenTest, IsItsOwnManager) {
    Token t(dbtype::Map{{"scheme", "basic"}, {"principal", "u"}, {"credentials", "p"}});
    auto got = t.GetAuthToken(platform::Context::Background());
    ASSERT_TRUE(got.ok());
    EXPECT_TRUE(got->Tokens == t.Tokens);
    vyrna::db::VyrnaError failure;
    auto handled = t.HandleSecurityException(platform::Context::Background(), t, failure);
    ASSERT_TRUE(handled.ok());
    EXPECT_FALSE(*handled);
}

// The product string is fixed at build time. The platform text is checked only on Linux x86-64,
// and the language text only has to contain a slash.
TEST(VornAgentTest, FromBuildConstants) {
    auto a = vornagent::New();
    EXPECT_EQ(a.Product(), "vyrna-cxx-driver/6.0.0");
#if defined(__linux__) && defined(__x86_64__)
    EXPECT_EQ(a.Platform(), "linux; amd64");
#endif
    EXPECT_NE(a.Language().find('/'), std::string::npos);
}

}  // namespace
}  // namespace vyrna::internal::idb
