/*
 * Runs Read against an in-memory file system seeded for each case. The cases cover which of the
 * two files wins, trimming, falling past a blank first file, and failure when neither file yields
 * an identifier. It then checks Protected against a fixed HMAC vector and checks that different
 * machine identifiers give different results for the same application.
 */
#include "platform/machineid/machineid.h"

#include <gtest/gtest.h>

namespace platform::machineid {
namespace {

TEST(MachineId, ReadOrder) {
    struct Case {
        const char* dbus;  // nullptr: missing
        const char* etc;
        std::string want;  // empty: an error
    };
    const Case cases[] = {
        {"aaaa\n", "bbbb\n", "aaaa"},
        {nullptr, "  bbbb \n", "bbbb"},
        {"\n", "cccc", "cccc"},  // an empty first file falls through
        {nullptr, nullptr, ""},
        {"", " \n", ""},
    };
    for (const auto& c : cases) {
        // A fresh file system for each case keeps files from leaking between cases. Both
        // directories always exist, so only the presence of each file varies.
        auto fs = fs::NewMemFs();
        ASSERT_FALSE(fs->MkdirAll("/var/lib/dbus", 0755));
        ASSERT_FALSE(fs->MkdirAll("/etc", 0755));
        if (c.dbus) {
            ASSERT_FALSE(fs->WriteFile("/var/lib/dbus/machine-id", c.dbus, 0644));
        }
        if (c.etc) {
            ASSERT_FALSE(fs->WriteFile("/etc/machine-id", c.etc, 0644));
        }
        auto got = Read(*fs);
        // An empty want marks an expected error, since no passing case reads an empty identifier.
        if (c.want.empty()) {
            EXPECT_FALSE(got);
        } else {
            ASSERT_TRUE(got) << got.error().Message();
            EXPECT_EQ(*got, c.want);
        }
    }
}

TEST(MachineId, ProtectedIsHmacSha256) {
    // RFC 4231 test case 2.
    EXPECT_EQ(Protected("Jefe", "what do ya want for nothing?"),
              "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843");
    EXPECT_NE(Protected("id-1", "APP"), Protected("id-2", "APP"));
}

}  // namespace
}  // namespace platform::machineid
