/*
 * Exercises the home-database cache and its key derivation: rejection of sizes that are not
 * positive, the prune-batch formula at several sizes, reads answering only while enabled, which
 * entries a prune removes, the size bound under concurrent use, and the key produced for each
 * token shape, including one that cannot be serialized.
 */
#include "driver/internal/homedb/homedb.h"

#include <gtest/gtest.h>

#include <cmath>
#include <optional>
#include <thread>

namespace vyrna::internal::homedb {
namespace {

// Records a failure without stopping the test.
std::unique_ptr<Cache> mustCache(int size) {
    auto c = NewCache(size);
    EXPECT_TRUE(c.ok()) << c.error().Message();
    return std::move(c.value());
}

TEST(HomeDbCache, SizeAndPruneFactor) {
    for (int bad : {0, -5}) {
        auto c = NewCache(bad);
        ASSERT_FALSE(c.ok());
        EXPECT_EQ(c.error().Message(), "Maximum cache size must be greater than 0");
    }
    struct Case {
        int size, factor;
    } cases[] = {{1, 1}, {40, 1}, {41, 2}, {100, 5}, {1000, 69}, {10000, 921}};
    for (const auto& c : cases) EXPECT_EQ(mustCache(c.size)->PruneFactor(), c.factor) << c.size;
}

TEST(HomeDbCache, GetAnswersOnlyWhileEnabled) {
    auto c = mustCache(10);
    // Set allows this write while the cache is disabled, yet the entry cannot be read until the
    // cache is enabled.
    c->Set("k", "db1");
    EXPECT_FALSE(c->Get("k").second);
    c->SetEnabled(true);
    EXPECT_TRUE(c->IsEnabled());
    EXPECT_EQ(c->Get("k"), std::make_pair(std::string("db1"), true));
    c->Set("k", "db2");
    EXPECT_EQ(c->Size(), 1u);
    EXPECT_EQ(c->Get("k").first, "db2");
    c->Set("empty", "");
    // A stored empty name still counts as a hit.
    EXPECT_EQ(c->Get("empty"), std::make_pair(std::string(), true));
    EXPECT_FALSE(c->Get("missing").second);
    c->SetEnabled(false);
    EXPECT_FALSE(c->Get("k").second);
}

TEST(HomeDbCache, PrunesOldestBatchKeepingRecentlyRead) {
    // k0 to k999 take stamps 1 to 1000. Reading k5 restamps it to 1001, and k1000 gets 1002,
    // overflowing the bound of 1000. The 69 smallest stamps, k0 to k4 and k6 to k69, are dropped,
    // leaving 932 entries with k5, k70 and k1000 kept.
    auto c = mustCache(1000);
    c->SetEnabled(true);
    for (int i = 0; i < 1000; i++) c->Set("k" + std::to_string(i), "db");
    EXPECT_TRUE(c->Get("k5").second);  // read just before the overflowing write
    c->Set("k1000", "db");
    EXPECT_EQ(c->Size(), 932u);
    EXPECT_TRUE(c->Get("k5").second);
    EXPECT_TRUE(c->Get("k1000").second);
    int gone = 0;
    for (int i = 0; i < 70; i++) gone += c->Get("k" + std::to_string(i)).second ? 0 : 1;
    EXPECT_EQ(gone, 69);
    EXPECT_TRUE(c->Get("k70").second);
}

TEST(HomeDbCache, ConcurrentUseKeepsTheBound) {
    auto c = mustCache(50);
    std::vector<std::thread> ts;
    // Eight threads mix writes, enable toggles and reads. Because each Set prunes under its own
    // lock, the size cannot end above 50.
    for (int t = 0; t < 8; t++)
        ts.emplace_back([&, t] {
            for (int i = 0; i < 500; i++) {
                c->Set("t" + std::to_string(t) + "-" + std::to_string(i), "db");
                c->SetEnabled(i % 2 == 0);
                (void)c->Get("t0-1");
                (void)c->IsEnabled();
            }
        });
    for (auto& t : ts) t.join();
    EXPECT_LE(c->Size(), 50u);
}

TEST(HomeDbKey, Table) {
    using dbtype::Map;
    // Each case is a name, an impersonated user, an optional token and the expected key. No token
    // means the session uses the driver's token.
    struct Case {
        std::string name, user;
        std::optional<Map> token;
        std::string want;
    } cases[] = {
        {"impersonated wins", "alice", Map{{"scheme", "bearer"}, {"credentials", "t"}}, "basic:alice"},
        {"driver token", "", std::nullopt, "DEFAULT"},
        {"none", "", Map{{"scheme", "none"}}, "none"},
        {"basic", "", Map{{"scheme", "basic"}, {"principal", "bob"}, {"credentials", "pw"}}, "basic:bob"},
        {"basic without text principal", "", Map{{"scheme", "basic"}, {"principal", int64_t(3)}}, "basic:"},
        {"bearer", "", Map{{"scheme", "bearer"}, {"credentials", "tok"}}, "bearer:tok"},
        {"kerberos", "", Map{{"scheme", "kerberos"}, {"credentials", "tkt"}}, "kerberos:tkt"},
        {"bearer without credentials", "", Map{{"scheme", "bearer"}},
         R"({"scheme":"unknown","tokens":{"scheme":"bearer"}})"},
        {"other scheme, keys sorted", "", Map{{"x", int64_t(1)}, {"scheme", "custom"}, {"a", "b"}},
         R"({"scheme":"custom","tokens":{"a":"b","scheme":"custom","x":1}})"},
        {"no scheme", "", Map{{"a", true}}, R"({"scheme":"unknown","tokens":{"a":true}})"},
        {"scheme not text", "", Map{{"scheme", int64_t(1)}}, R"({"scheme":"unknown","tokens":{"scheme":1}})"},
    };
    // JSON keys come out with the map's keys sorted, as the custom-scheme case shows.
    for (const auto& c : cases) {
        auto k = ComputeKey(c.user, c.token ? &*c.token : nullptr);
        ASSERT_TRUE(k.ok()) << c.name;
        EXPECT_EQ(*k, c.want) << c.name;
    }
}

TEST(HomeDbKey, UnencodableTokenFails) {
    // A NaN value leaves the token without a JSON form, so no key is produced.
    dbtype::Map m{{"scheme", "custom"}, {"n", std::nan("")}};
    auto k = ComputeKey("", &m);
    EXPECT_FALSE(k.ok());
}

}  // namespace
}  // namespace vyrna::internal::homedb
