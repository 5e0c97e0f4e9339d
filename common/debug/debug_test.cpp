/*
 * Tests which wins between the --debug flag and VYRNA_DEBUG, and the order of Scrub's two passes.
 */
#include "common/debug/debug.h"

#include <cstdlib>

#include <gtest/gtest.h>

#include "common/redact/redact.h"
#include "platform/cli/command.h"

namespace common::debug {
namespace {

// Sets one environment variable for a scope, or unsets it for a null value, and restores the
// earlier value or absence afterwards.
struct EnvGuard {
    std::string name;
    std::optional<std::string> saved;
    EnvGuard(std::string n, const char* value) : name(std::move(n)) {
        if (const char* v = std::getenv(name.c_str())) saved = v;
        if (value)
            setenv(name.c_str(), value, 1);
        else
            unsetenv(name.c_str());
    }
    ~EnvGuard() {
        if (saved)
            setenv(name.c_str(), saved->c_str(), 1);
        else
            unsetenv(name.c_str());
    }
};

TEST(Debug, Resolve) {
    struct Case {
        std::string name;
        std::vector<std::string> args;  // flags of the child command
        const char* env;
        bool want;
    } cases[] = {
        {"flag true ignores the environment", {"--debug"}, nullptr, true},
        {"flag false beats VYRNA_DEBUG=1", {"--debug=false"}, "1", false},
        {"no flag, VYRNA_DEBUG=1", {}, "1", true},
        {"no flag, VYRNA_DEBUG=true is not 1", {}, "true", false},
        {"no flag, no environment", {}, nullptr, false},
    };
    for (const auto& c : cases) {
        EnvGuard g("VYRNA_DEBUG", c.env);
        platform::cli::Command group("docker");
        // The flag is persistent on the group, so the child's Flag lookup finds it and Changed
        // reflects the child's parsed arguments.
        group.PersistentFlags().Bool("debug", false, "debug traces");
        auto child = std::make_unique<platform::cli::Command>("list");
        auto* list = child.get();
        group.AddCommand(std::move(child));
        ASSERT_FALSE(list->ParseFlags(c.args)) << c.name;
        EXPECT_EQ(Resolve(*list), c.want) << c.name;
    }
    // A command without the flag follows the environment.
    EnvGuard g("VYRNA_DEBUG", "1");
    platform::cli::Command bare("x");
    EXPECT_TRUE(Resolve(bare));
}

TEST(Debug, ScrubMasksThenStrips) {
    redact::RegisterSecretValue("hunter22-debug");
    // The registered secret becomes *** and the escape byte becomes ?, while the rest of that
    // sequence stays as plain text.
    EXPECT_EQ(Scrub("POST /x pass=hunter22-debug\x1b[31m ok\n"), "POST /x pass=***?[31m ok\n");
    // Tabs are kept, as is the newline above, so ordinary whitespace passes through unchanged.
    EXPECT_EQ(Scrub("plain\ttext"), "plain\ttext");
}

}  // namespace
}  // namespace common::debug
