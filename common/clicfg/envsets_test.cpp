/*
 * Tests the credential set checks against a fake environment. Partial required groups are refused
 * with the exact usage message. A set the environment gave in part passes once a second lookup
 * completes it. Only a non-empty sentinel makes HasAnyCredentialEnvVar true.
 */
#include "common/clicfg/envsets.h"

#include <gtest/gtest.h>

#include "common/clicfg/testenv_test.h"
#include "common/clierr/clierr.h"

using namespace common::clicfg;
using common::clicfg::testing::FakeEnv;

TEST(EnvCredentialSets, PartialSetsAreRefused) {
    struct Case {
        const EnvCredentialSpec* envSet;
        std::map<std::string, std::string> env;
        std::string err;
    };
    // An empty value counts as unset, and optional names are never required. So a set given
    // nothing, or only an empty sentinel and an optional name, passes.
    const Case cases[] = {
        {&DBMSEnvSpec, {{"VYRNA_URI", "vorn://h"}},
         "incomplete credential environment: VYRNA_URI, VYRNA_USERNAME, VYRNA_PASSWORD must be set when VYRNA_URI is "
         "provided (missing: VYRNA_USERNAME, VYRNA_PASSWORD)"},
        {&DBMSEnvSpec, {{"VYRNA_URI", "vorn://h"}, {"VYRNA_USERNAME", "u"}},
         "incomplete credential environment: VYRNA_URI, VYRNA_USERNAME, VYRNA_PASSWORD must be set when VYRNA_URI, "
         "VYRNA_USERNAME are provided (missing: VYRNA_PASSWORD)"},
        {&DBMSEnvSpec, {}, ""},
        {&DBMSEnvSpec, {{"VYRNA_URI", "x"}, {"VYRNA_USERNAME", "u"}, {"VYRNA_PASSWORD", "p"}}, ""},
        {&DBMSEnvSpec, {{"VYRNA_URI", ""}, {"VYRNA_DATABASE", "d"}}, ""},
        {&NimbEnvSpec, {{"VYRNA_NIMB_CLIENT_SECRET", "s"}},
         "incomplete credential environment: VYRNA_NIMB_CLIENT_ID, VYRNA_NIMB_CLIENT_SECRET must be set when "
         "VYRNA_NIMB_CLIENT_SECRET is provided (missing: VYRNA_NIMB_CLIENT_ID)"},
        {&EmbedEnvSpec, {{"VYRNA_EMBED_PROVIDER", "openai"}}, ""},
    };
    for (const auto& c : cases) {
        FakeEnv env(c.env);
        platform::Error err = ValidateEnvCredentialSet(*c.envSet);
        EXPECT_EQ(err.Message(), c.err);
        if (err) {
            // Every refusal is expected to carry code 2.
            EXPECT_EQ(common::clierr::AsCLIError(err)->Code, 2);
        }
    }
}

TEST(EnvCredentialSets, FlagsCompleteASetTheEnvironmentGaveInPart) {
    std::map<std::string, std::string> fromEnv = {{"VYRNA_URI", "vorn://h"}, {"VYRNA_USERNAME", "u"}};
    std::map<std::string, std::string> afterFlags = fromEnv;
    afterFlags["VYRNA_PASSWORD"] = "p";
    // look returns a lambda that holds a reference to the map; both maps outlive the calls below.
    auto look = [](const std::map<std::string, std::string>& m) {
        return [&m](const std::string& n) { return m.count(n) ? m.at(n) : std::string(); };
    };
    // The password is missing from the environment but present after the flags, so there is no
    // error.
    EXPECT_FALSE(ValidateEnvCredentialSetSourced(DBMSEnvSpec, look(fromEnv), look(afterFlags)));
    // With the same source for both lookups the group stays incomplete, so an error is returned.
    EXPECT_TRUE(ValidateEnvCredentialSetSourced(DBMSEnvSpec, look(fromEnv), look(fromEnv)));
}

TEST(EnvCredentialSets, AnySentinel) {
    struct Case {
        std::map<std::string, std::string> env;
        bool want;
    };
    // Names that are not sentinels do not count, even when they belong to a set, and neither does
    // an empty sentinel.
    const Case cases[] = {
        {{}, false},
        {{{"VYRNA_USERNAME", "u"}, {"OPENAI_API_KEY", "k"}}, false},
        {{{"VYRNA_URI", ""}}, false},
        {{{"VYRNA_EMBED_PROVIDER", "ollama"}}, true},
        {{{"VYRNA_NIMB_CLIENT_ID", "i"}}, true},
    };
    for (const auto& c : cases) {
        FakeEnv env(c.env);
        EXPECT_EQ(HasAnyCredentialEnvVar(), c.want);
    }
}
