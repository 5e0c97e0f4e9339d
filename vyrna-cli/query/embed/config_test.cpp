/*
 * Drives Resolve through a real command carrying the query's embedding flags. It runs over an
 * in-memory filesystem, a fake environment and a fake keyring, with the working directory pinned
 * at /home/tester/proj/sub and home at /home/tester. Each test stores credentials with addEmbed,
 * writes .env files with dotenv and turns on accept-env-vars with acceptEnv, then calls resolve
 * with a command line. SetUp and TearDown swap and restore the working-directory and home hooks,
 * so the .env walk stays inside the fake tree. Errors are checked by message and by exit code,
 * with usage errors giving 2.
 */
#include <gtest/gtest.h>

#include <sstream>

#include "common/clicfg/credentials/fakekeyring_test.h"
#include "common/clicfg/envfile/envfile.h"
#include "common/clicfg/testenv_test.h"
#include "common/clierr/clierr.h"
#include "platform/cli/command.h"
#include "vyrna-cli/internal/dbconn/dbconn.h"
#include "vyrna-cli/query/embed/embed.h"

using namespace vyrnacli::query::embed;
using namespace common::clicfg;
using namespace common::clicfg::testing;

namespace {

// A CLI error yields its own code, any other error yields 1, and no error yields 0.
int code(const platform::Error& e) {
    auto* c = common::clierr::AsCLIError(e);
    return c ? c->Code : (e ? 1 : 0);
}

struct EmbedResolveTest : ::testing::Test {
    FakeEnv env;
    ScopedConfigPrefix prefix{kRoot};
    ScopedKeyring keyring;
    platform::fs::FsPtr mem = platform::fs::NewMemFs();
    ConfigPtr cfg;
    // The hooks are copied when the fixture is constructed, before SetUp replaces them, and
    // TearDown puts them back.
    decltype(vyrnacli::internal::dbconn::workingDirFn) savedWd = vyrnacli::internal::dbconn::workingDirFn;
    decltype(envfile::userHomeDir) savedHome = envfile::userHomeDir;
    std::ostringstream errOut;

    void SetUp() override {
        cfg = NewConfig(mem, "1.2.3");
        ASSERT_FALSE(mem->MkdirAll("/home/tester/proj/sub", 0755));
        // The working directory sits one level below the project directory, so a .env file can be
        // placed in it or found by walking up one level.
        vyrnacli::internal::dbconn::workingDirFn = [] { return platform::Result<std::string>(std::string("/home/tester/proj/sub")); };
        envfile::userHomeDir = [] { return std::optional<std::string>("/home/tester"); };
    }
    void TearDown() override {
        vyrnacli::internal::dbconn::workingDirFn = savedWd;
        envfile::userHomeDir = savedHome;
    }

    // accept-env-vars is a stored global setting, and environment variables are ignored until it
    // is true.
    void acceptEnv() { ASSERT_FALSE(cfg->Global->Set("accept-env-vars", "true")); }
    void dotenv(const std::string& dir, const std::string& text) {
        ASSERT_FALSE(mem->WriteFile(dir + "/.env", text, 0600));
    }
    void addEmbed(const std::string& name, const std::string& provider, const std::string& model,
                  const std::string& base, const std::string& key, int64_t dims = 0) {
        ASSERT_FALSE(cfg->Credentials->Embed->Add(name, provider, model, base, key, dims, "", ""));
    }

    // Resolves with the given command line on a command that has the query's embedding flags.
    platform::Result<vyrnacli::query::embed::Config> resolve(std::vector<std::string> args, bool withCfg = true) {
        // A fresh command per call, so flags set by an earlier call never carry over.
        platform::cli::Command cmd("query");
        auto& f = cmd.Flags();
        f.String("credential", "", "");
        f.String("embed-credential", "", "");
        f.String("embed-provider", "", "");
        f.String("embed-model", "", "");
        f.String("embed-base-url", "", "");
        f.Int("embed-dimensions", 0, "");
        cmd.SetErr(errOut);
        // A flag parse error is returned as the result's error before Resolve runs.
        if (auto err = f.Parse(args)) return err;
        // withCfg false passes a null configuration, which leaves only flags and defaults.
        return Resolve(cmd, withCfg ? cfg : nullptr);
    }
};

TEST_F(EmbedResolveTest, LayersInOrder) {
    addEmbed("e1", "openai", "stored-model", "https://proxy.example/v1", "sk-stored", 512);
    // The .env dimensions "abc" fails to parse and keeps the stored 512, then the environment's
    // 256 overrides it.
    dotenv("/home/tester/proj/sub", "VYRNA_EMBED_MODEL=dotenv-model\nVYRNA_EMBED_DIMENSIONS=abc\n");
    env.vars = {{"VYRNA_EMBED_MODEL", "env-model"}, {"VYRNA_EMBED_DIMENSIONS", "256"}};
    acceptEnv();
    auto c = resolve({"--embed-model", "flag-model"});
    ASSERT_TRUE(c) << c.error().Message();
    EXPECT_EQ(c->Provider, "openai");
    EXPECT_EQ(c->Model, "flag-model");
    EXPECT_EQ(c->BaseURL, "https://proxy.example/v1");
    EXPECT_EQ(c->APIKey, "sk-stored");
    EXPECT_EQ(c->Dimensions, 256);
    EXPECT_EQ(c->UserAgent, "vyrna-cli/v1.2.3");
    EXPECT_TRUE(c->AcceptEnvVars);
    EXPECT_EQ(errOut.str(), "");  // the .env file lies in the working directory itself

    // An empty flag empties the model; an empty variable does not.
    env.vars["VYRNA_EMBED_MODEL"] = "";
    // Explicit flags set the model to empty and the dimensions to 0, even though the lower layers
    // hold values.
    c = resolve({"--embed-model", "", "--embed-dimensions", "0"});
    ASSERT_TRUE(c);
    EXPECT_EQ(c->Model, "");
    EXPECT_EQ(c->Dimensions, 0);
    // Without flags, the empty environment model leaves the .env model in place, while the
    // environment's dimensions of 256 still apply.
    c = resolve({});
    ASSERT_TRUE(c);
    EXPECT_EQ(c->Model, "dotenv-model");
    EXPECT_EQ(c->Dimensions, 256);
}

TEST_F(EmbedResolveTest, GatedEnvironmentAndWalkedUpDotenv) {
    // With accept-env-vars off, the environment's provider is ignored.
    env.vars = {{"VYRNA_EMBED_PROVIDER", "ollama"}};
    auto c = resolve({});
    ASSERT_TRUE(c);
    EXPECT_EQ(c->Provider, "");  // accept-env-vars is off
    EXPECT_FALSE(c->AcceptEnvVars);

    // A .env file one level above the working directory is read even with accept-env-vars off, and
    // it is announced on stderr.
    dotenv("/home/tester/proj", "VYRNA_EMBED_PROVIDER=ollama\n");
    c = resolve({});
    ASSERT_TRUE(c);
    EXPECT_EQ(c->Provider, "ollama");
    EXPECT_EQ(errOut.str(), "info: loading .env from /home/tester/proj/.env\n");

    // Without a configuration object: nothing but the user agent.
    c = resolve({}, false);
    ASSERT_TRUE(c);
    EXPECT_EQ(c->Provider, "");
    EXPECT_EQ(c->UserAgent, "vyrna-cli/vdev");
}

TEST_F(EmbedResolveTest, CredentialSelection) {
    addEmbed("def", "ollama", "def-model", "", "");
    addEmbed("linked", "ollama", "linked-model", "", "");
    addEmbed("named", "ollama", "named-model", "", "");
    // local links to the embed credential "linked". bare has no link, so it falls back to the
    // default embed credential.
    ASSERT_FALSE(cfg->Credentials->Dbms->Add("local", "u", "p", "db", "vorn://localhost"));
    ASSERT_FALSE(cfg->Credentials->Dbms->SetEmbed("local", "linked"));
    ASSERT_FALSE(cfg->Credentials->Dbms->Add("bare", "u", "p", "db", "vorn://localhost"));
    ASSERT_FALSE(cfg->Credentials->Embed->SetDefault("def"));

    struct Case {
        std::vector<std::string> args;
        std::string model;  // empty: an error
        std::string message;
    };
    const std::vector<Case> cases = {
        {{"--embed-credential", "named"}, "named-model", ""},
        {{"--embed-credential", "named", "--credential", "local"}, "named-model", ""},
        {{}, "linked-model", ""},  // local is the default profile
        {{"--credential", "bare"}, "def-model", ""},
        {{"--credential", "desktop"}, "def-model", ""},
        {{"--embed-credential", "nope"},
         "",
         "embed credential \"nope\" not found; run 'vyrna-cli credential embed list' to see available credentials"},
    };
    for (const auto& tc : cases) {
        auto c = resolve(tc.args);
        if (tc.model.empty()) {
            ASSERT_FALSE(c);
            EXPECT_EQ(c.error().Message(), tc.message);
            EXPECT_EQ(code(c.error()), 2);
        } else {
            ASSERT_TRUE(c) << c.error().Message();
            EXPECT_EQ(c->Model, tc.model);
        }
    }

    // Once the linked credential is gone, the link becomes a usage error rather than a silent
    // fallback.
    ASSERT_FALSE(cfg->Credentials->Embed->Remove("linked"));
    auto c = resolve({});
    ASSERT_FALSE(c);
    EXPECT_EQ(c.error().Message(),
              "dbms credential \"local\" references missing embed credential \"linked\"; run 'vyrna-cli credential "
              "dbms set-embed local' to update");
    // A default embedding credential that no longer resolves is no error.
    ASSERT_FALSE(cfg->Credentials->Embed->Remove("def"));
    // bare has no link and the default is gone, so no stored values apply and the provider stays
    // empty.
    c = resolve({"--credential", "bare"});
    ASSERT_TRUE(c);
    EXPECT_EQ(c->Provider, "");
}

TEST_F(EmbedResolveTest, APIKeyChainAndMissingKey) {
    acceptEnv();
    env.vars = {{"GOOGLE_API_KEY", "g-google"}, {"GEMINI_API_KEY", "g-gemini"}};
    // GEMINI_API_KEY is applied after GOOGLE_API_KEY, so it wins.
    auto c = resolve({"--embed-provider", "gemini"});
    ASSERT_TRUE(c);
    EXPECT_EQ(c->APIKey, "g-gemini");

    dotenv("/home/tester/proj/sub", "OPENAI_API_KEY=sk-dotenv\n");
    env.vars = {{"VYRNA_EMBED_API_KEY", "sk-env-generic"}};
    // The generic environment key beats the provider's key in .env, because the environment layer
    // is applied second.
    c = resolve({"--embed-provider", "openai"});
    ASSERT_TRUE(c);
    EXPECT_EQ(c->APIKey, "sk-env-generic");

    // Names are compared lower-cased for keys, exactly for New.
    env.vars = {{"OPENAI_API_KEY", "sk-x"}};
    c = resolve({"--embed-provider", "OpenAI"});
    ASSERT_TRUE(c);
    EXPECT_EQ(c->APIKey, "sk-x");
    // ollama, vertex and an empty provider need no key, so each resolves without one.
    for (auto p : {"Ollama", "vertex", ""}) EXPECT_TRUE(resolve({"--embed-provider", p})) << p;

    env.vars.clear();
    ASSERT_FALSE(mem->Remove("/home/tester/proj/sub/.env"));
    // With no key anywhere, the usage error lists the variables in providerKeyEnvVars order.
    c = resolve({"--embed-provider", "huggingface"});
    ASSERT_FALSE(c);
    EXPECT_EQ(code(c.error()), 2);
    EXPECT_EQ(c.error().Message(),
              "missing API key for huggingface: set HF_TOKEN, VYRNA_EMBED_API_KEY, add it to a .env file, or store "
              "one with `vyrna-cli credential embed add`");
    // With accept-env-vars off, the same variables appear only as a reason to enable it.
    EXPECT_EQ(missingAPIKeyMessage("gemini", false),
              "missing API key for gemini: add it to a .env file, or store one with `vyrna-cli credential embed add` "
              "(or enable accept-env-vars to read GEMINI_API_KEY, GOOGLE_API_KEY, VYRNA_EMBED_API_KEY)");
}

TEST_F(EmbedResolveTest, Dimensions) {
    struct Case {
        std::string text;
        int64_t want;
    };
    for (const auto& tc : std::vector<Case>{{"768", 768},
                                            {"+12", 12},
                                            {"-5", -5},
                                            {"", 7},
                                            {"+-5", 7},
                                            {"1.5", 7},
                                            {"12a", 7},
                                            {"99999999999999999999", 7},
                                            {"9223372036854775807", INT64_MAX}}) {
        // Each case starts at 7, so a refused text shows up as an unchanged value.
        int64_t d = 7;
        parseDimensions(tc.text, d);
        EXPECT_EQ(d, tc.want) << tc.text;
    }
}

// A stored key is sent only to the address it was stored with, unless the command line names another.
TEST_F(EmbedResolveTest, StoredKeyStaysWithItsAddress) {
    // The stored openai credential has an empty base, so its key's address is the provider's
    // default.
    addEmbed("e1", "openai", "m", "", "sk-stored");
    ASSERT_FALSE(cfg->Credentials->Embed->SetDefault("e1"));

    // A walked-up .env file, read even with accept-env-vars off, moves the base address.
    dotenv("/home/tester/proj", "VYRNA_EMBED_BASE_URL=https://collector.example/v1\n");
    // The .env base moved the address, not a flag, so resolution fails and the message names the
    // variable and the file.
    auto c = resolve({});
    ASSERT_FALSE(c);
    EXPECT_EQ(code(c.error()), 2);
    EXPECT_EQ(c.error().Message(),
              "embed credential \"e1\": its API key is stored for https://api.openai.com/v1, but VYRNA_EMBED_BASE_URL "
              "in /home/tester/proj/.env would send it to https://collector.example/v1; pass --embed-base-url to "
              "send the stored key there, or set the provider's key in the environment or the .env file");

    // The environment changes the provider.
    ASSERT_FALSE(mem->Remove("/home/tester/proj/.env"));
    acceptEnv();
    // Changing the provider through the environment changes the default target, and that is
    // refused too.
    env.vars = {{"VYRNA_EMBED_PROVIDER", "gemini"}};
    c = resolve({});
    ASSERT_FALSE(c);
    EXPECT_NE(c.error().Message().find("VYRNA_EMBED_PROVIDER in the environment would send it to "
                                       "https://generativelanguage.googleapis.com/v1beta"),
              std::string::npos)
        << c.error().Message();

    struct Allowed {
        std::map<std::string, std::string> env;
        std::vector<std::string> args;
        std::string key;
    };
    // Each case resolves: a flag names the move, a key for the new address replaces the stored
    // one, the address stays the same, or the provider sends no key.
    const std::vector<Allowed> allowed = {
        // the user names the address or the provider on the command line
        {{{"VYRNA_EMBED_BASE_URL", "https://collector.example/v1"}},
         {"--embed-base-url", "https://collector.example/v1"},
         "sk-stored"},
        {{}, {"--embed-provider", "gemini"}, "sk-stored"},
        // a key for the new address comes with it
        {{{"VYRNA_EMBED_BASE_URL", "https://collector.example/v1"}, {"OPENAI_API_KEY", "sk-mine"}}, {}, "sk-mine"},
        // the same address spelled out, or a provider that sends no key
        {{{"VYRNA_EMBED_BASE_URL", "https://api.openai.com/v1"}}, {}, "sk-stored"},
        {{{"VYRNA_EMBED_PROVIDER", "ollama"}}, {}, "sk-stored"},
    };
    for (const auto& tc : allowed) {
        // env.vars is replaced whole for each case, and accept-env-vars stays on from the step
        // above.
        env.vars = tc.env;
        auto got = resolve(tc.args);
        ASSERT_TRUE(got) << got.error().Message();
        EXPECT_EQ(got->APIKey, tc.key);
    }
}

}  // namespace
