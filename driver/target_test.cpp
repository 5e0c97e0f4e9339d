/*
 * Checks ParseTarget for each scheme, for the routing context taken from the query, and for
 * refused URIs. Refused URIs are checked on the exact error message and on whether the error is a
 * usage error.
 */
#include "driver/target.h"

#include <gtest/gtest.h>

#include "driver/internal/errorutil/errors.h"

namespace vyrna {
namespace {

TEST(TargetTest, SchemesChooseRouterNetworkAndEncryption) {
    struct Case {
        std::string uri, address;
        bool routing;
        std::string network;
        bool skipEncryption, skipVerify;
    } cases[] = {
        {"vorn://localhost", "localhost:7687", false, "tcp", true, false},
        {"VORN://localhost", "localhost:7687", false, "tcp", true, false},
        {"vorn+s://[::1]", "[::1]:7687", false, "tcp", false, false},
        {"vorn+ssc://db:7688", "db:7688", false, "tcp", false, true},
        {"vyrna://db", "db:7687", true, "tcp", true, false},
        {"vyrna+s://dbhost:7688?region=eu", "dbhost:7688", true, "tcp", false, false},
        {"vyrna+ssc://u:p@db", "db:7687", true, "tcp", false, true},
        {"vorn+unix:///run/db.sock", "/run/db.sock", false, "unix", true, false},
    };
    for (const auto& c : cases) {
        auto t = ParseTarget(c.uri);
        ASSERT_TRUE(t.ok()) << c.uri << ": " << t.error().Message();
        EXPECT_EQ(t->Address, c.address) << c.uri;
        EXPECT_EQ(t->Routing, c.routing) << c.uri;
        EXPECT_EQ(t->Network, c.network) << c.uri;
        EXPECT_EQ(t->SkipEncryption, c.skipEncryption) << c.uri;
        EXPECT_EQ(t->SkipVerify, c.skipVerify) << c.uri;
        // Non-routing schemes must yield an empty optional rather than an empty map.
        EXPECT_EQ(t->RoutingContext.has_value(), c.routing) << c.uri;
    }
}

TEST(TargetTest, RoutingContextComesFromTheQuery) {
    // %20 decodes to a space, which Trim strips, so "zone" maps to "a".
    auto t = ParseTarget("vyrna+s://dbhost:7688?region=eu&zone=%20a%20");
    ASSERT_TRUE(t.ok()) << t.error().Message();
    EXPECT_EQ(*t->RoutingContext,
              (std::map<std::string, std::string>{{"address", "dbhost:7688"}, {"region", "eu"}, {"zone", "a"}}));
    auto plain = ParseTarget("vyrna://h");
    ASSERT_TRUE(plain.ok());
    // Even with no query, a routing scheme gets a context holding only "address", with the default
    // port added.
    EXPECT_EQ(*plain->RoutingContext, (std::map<std::string, std::string>{{"address", "h:7687"}}));
}

// A bare key such as "?a" is expected to fail as an empty value, not as an empty key. The last two
// rows fail in the URL parser, so they are not usage errors.
TEST(TargetTest, RefusedUris) {
    struct Case {
        std::string uri, want;
        bool usage;
    } cases[] = {
        {"ftp://h", "URI scheme ftp is not supported", true},
        {"vorn+unix://h/run/db.sock", "Host part should be empty for scheme vorn+unix", true},
        {"vorn://h?x=1", "Routing context is not supported for URL scheme vorn", true},
        {"vyrna://h?address=x", "Illegal key 'address' for routing context", true},
        {"vyrna://h?a=1&a=2", "Duplicated routing context key 'a'", true},
        {"vyrna://h?a=%20", "Empty routing context value for key 'a'", true},
        {"vyrna://h?a", "Empty routing context value for key 'a'", true},
        {"vorn://h:abc", "parse \"vorn://h:abc\": invalid port \":abc\" after host", false},
        {"://h", "parse \"://h\": missing protocol scheme", false},
    };
    for (const auto& c : cases) {
        auto t = ParseTarget(c.uri);
        ASSERT_FALSE(t.ok()) << c.uri;
        EXPECT_EQ(t.error().Message(), c.want) << c.uri;
        // This compares whether the error is a UsageError against the row's expectation.
        EXPECT_EQ(t.error().As<internal::errorutil::UsageError>() != nullptr, c.usage) << c.uri;
    }
}

}  // namespace
}  // namespace vyrna
