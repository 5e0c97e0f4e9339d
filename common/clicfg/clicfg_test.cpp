/*
 * Exercises the configuration object end to end with a fake environment, a fixed configuration
 * root and an in-memory filesystem. The tests cover first-run file creation and its exact bytes,
 * typed reads and validated writes, the environment gate, flag bindings, key resolution, printable
 * output, unreadable files and credential-storage switching. ConfigTest gives each test a fresh
 * memory filesystem, and make() builds a new Config over it, so a second make() stands for a later
 * invocation reading what earlier ones wrote. The race tests point the prefix at a temporary
 * directory on the real filesystem and share it between threads or forked processes.
 */
#include "common/clicfg/clicfg.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <nlohmann/json.hpp>
#include <thread>

#include "buildinfo.h"
#include "common/clicfg/credentials/fakekeyring_test.h"
#include "common/clicfg/fileutils/failingfs_test.h"
#include "common/clicfg/testenv_test.h"
#include "common/clierr/clierr.h"
#include "platform/cli/command.h"
#include "platform/cli/flag.h"

namespace fs = platform::fs;
using namespace common::clicfg;
using namespace common::clicfg::testing;

namespace {

// Each test gets its own fake environment and memory filesystem; the prefix guard puts back the
// earlier configuration root when the test ends.
struct ConfigTest : ::testing::Test {
    FakeEnv env;
    ScopedConfigPrefix prefix{kRoot};
    fs::FsPtr mem = fs::NewMemFs();
    // The version text passed here is what the first-run test reads back from cfg->Version.
    ConfigPtr make() { return NewConfig(mem, "1.2.3"); }
    // Dereferences the read result without checking it, so it assumes the settings file exists;
    // call it only after make() has run.
    std::string file() { return *mem->ReadFile(kConfigPath); }
};

// Returns the CLI error's exit code, or -1 when the error is no CLI error, so tests can tell usage
// errors (code 2) apart from other failures.
int usageCode(const platform::Error& e) {
    auto* c = common::clierr::AsCLIError(e);
    return c ? c->Code : -1;
}

}  // namespace

TEST(ConfigPrefix, Rule) {
    struct Case {
        std::optional<std::string> xdg;
        std::string want;
    };
    // Unset and empty XDG values both fall back to home + "/.config"; "~/cfg//x/" has its "~/"
    // replaced by the home directory and loses the doubled and trailing slashes; a bare "~" has no
    // "~/" and is kept as it stands.
    const Case cases[] = {
        {std::nullopt, "/home/u/.config"},
        {"", "/home/u/.config"},
        {"~/cfg//x/", "/home/u/cfg/x"},
        {"/abs/cfg", "/abs/cfg"},
        {"~", "~"},
    };
    for (const auto& c : cases) EXPECT_EQ(computeConfigPrefix(c.xdg, "/home/u"), c.want) << c.xdg.value_or("<unset>");
}

// Defaults come out sorted by key with _schema_version last; credential-storage and
// accept-env-vars are absent because they start unset.
TEST_F(ConfigTest, FirstRunWritesDefaultsSortedThenSchemaVersion) {
    auto cfg = make();
    const std::string want =
        "{\n"
        "  \"format\": \"default\",\n"
        "  \"history-enabled\": true,\n"
        "  \"history-limit\": 1000,\n"
        "  \"nimb\": {\n"
        "    \"auth-url\": \"" + std::string(buildinfo::kNimbAuthURL) + "\",\n"
        "    \"base-url\": \"" + std::string(buildinfo::kNimbBaseURL) + "\"\n"
        "  },\n"
        "  \"skill-auto-refresh\": true,\n"
        "  \"tee-enabled\": true,\n"
        "  \"tee-limit\": 20,\n"
        "  \"telemetry\": true,\n"
        "  \"_schema_version\": 1\n"
        "}";
    EXPECT_EQ(file(), want);
    // The settings file is private to the user (0600) and so is its directory (0700).
    EXPECT_EQ(mem->Stat(kConfigPath)->mode & 0777, 0600u);
    EXPECT_EQ(mem->Stat(kDir)->mode & 0777, 0700u);
    EXPECT_EQ(cfg->Version, "1.2.3");
    EXPECT_EQ(cfg->Scope(), "global");
    // A second construction finds nothing to migrate and leaves the file byte for byte.
    make();
    EXPECT_EQ(file(), want);
}

// A bound variable seen on the first run is written into the new file, so a later run without the
// variable still reads its value.
TEST_F(ConfigTest, FirstRunStoresBoundEnvironment) {
    env.vars["NIMB_BASE_URL"] = "https://env.example";
    make();
    env.vars.clear();
    auto cfg = make();
    EXPECT_EQ(cfg->Nimb->BaseUrl(), "https://env.example");
    EXPECT_NE(file().find("\"base-url\": \"https://env.example\""), std::string::npos);
}

// Set stores the text as typed ("false", "50"). Get converts a boolean key to a boolean but
// returns other keys as stored text, while HistoryLimit parses the text into 50.
TEST_F(ConfigTest, SetStoresStringsAndTypedReads) {
    auto cfg = make();
    EXPECT_EQ(cfg->Global->Get("history-limit"), SettingValue(int64_t{1000}));
    ASSERT_FALSE(cfg->Global->Set("telemetry", "false"));
    ASSERT_FALSE(cfg->Global->Set("history-limit", "50"));
    EXPECT_NE(file().find("\"telemetry\": \"false\""), std::string::npos);
    EXPECT_NE(file().find("\"history-limit\": \"50\""), std::string::npos);
    EXPECT_EQ(cfg->Global->Get("telemetry"), SettingValue(false));
    EXPECT_EQ(cfg->Global->Get("history-limit"), SettingValue(std::string("50")));
    EXPECT_EQ(cfg->Global->HistoryLimit(), 50);
    auto again = make();
    EXPECT_EQ(again->Global->Get("telemetry"), SettingValue(false));
    EXPECT_EQ(again->Global->HistoryLimit(), 50);
}

// Each bad value is a usage error (code 2) and leaves the file byte for byte. A 20-digit number
// overflows int64 and is refused like the negative and fractional ones.
TEST_F(ConfigTest, SetRefusesBadValuesAndWritesNothing) {
    auto cfg = make();
    const std::string before = file();
    struct Case {
        std::string key, value, msg;
    };
    const Case cases[] = {
        {"telemetry", "TRUE", "invalid value for 'telemetry': TRUE (valid values: true, false)"},
        {"format", "xml", "invalid value for 'format': xml (valid values: default, json, table, toon)"},
        {"tee-limit", "-1", "invalid value for 'tee-limit': -1 (must be a non-negative integer)"},
        {"history-limit", "99999999999999999999", "invalid value for 'history-limit': 99999999999999999999 (must be a non-negative integer)"},
        {"history-limit", "1.5", "invalid value for 'history-limit': 1.5 (must be a non-negative integer)"},
        {"credential-storage", "file", "invalid value for 'credential-storage': file (valid values: keyring, insecure)"},
        {"accept-env-vars", "yes", "invalid value for 'accept-env-vars': yes (valid values: true, false)"},
    };
    for (const auto& c : cases) {
        platform::Error err = cfg->Global->Set(c.key, c.value);
        ASSERT_TRUE(err) << c.key;
        EXPECT_EQ(err.Message(), c.msg);
        EXPECT_EQ(usageCode(err), 2);
    }
    EXPECT_EQ(file(), before);
    // A sign and leading zeros are accepted: "+007" reads back as 7.
    EXPECT_FALSE(cfg->Global->Set("tee-limit", "+007"));
    EXPECT_EQ(cfg->Global->TeeLimit(), 7);
}

// GatedGetenv returns empty text until VYRNA_CLI_ACCEPT_ENV_VARS is "1" or "true".
TEST_F(ConfigTest, GatedGetenv) {
    env.vars["VYRNA_URI"] = "vorn://h";
    auto cfg = make();
    EXPECT_EQ(cfg->GatedGetenv("VYRNA_URI"), "");
    EXPECT_FALSE(cfg->Global->AcceptEnvVarsIsSet());
    for (const char* on : {"1", "true"}) {
        env.vars["VYRNA_CLI_ACCEPT_ENV_VARS"] = on;
        EXPECT_EQ(cfg->GatedGetenv("VYRNA_URI"), "vorn://h") << on;
    }
    ASSERT_FALSE(cfg->Global->Set("accept-env-vars", "false"));
    EXPECT_EQ(cfg->GatedGetenv("VYRNA_URI"), "") << "a run-time value wins over the environment";
    // A default-constructed Config has no Global, and GatedGetenv still returns empty text instead
    // of failing.
    Config empty;
    EXPECT_EQ(empty.GatedGetenv("VYRNA_URI"), "");
}

// A bound lookup that returns nullopt defers to the stored value; once it returns "json", that
// value wins.
TEST_F(ConfigTest, FormatFlagBindingOutranksEnvironmentAndFile) {
    auto cfg = make();
    ASSERT_FALSE(cfg->Global->Set("format", "table"));
    auto fresh = make();
    EXPECT_EQ(fresh->Global->Format(), "table");
    std::optional<std::string> flag;
    fresh->Global->BindFormat([&] { return flag; });
    EXPECT_EQ(fresh->Global->Format(), "table");
    flag = "json";
    EXPECT_EQ(fresh->Global->Format(), "json");
}

TEST_F(ConfigTest, NimbSet) {
    auto cfg = make();
    ASSERT_FALSE(cfg->Nimb->Set("base-url", "https://u:p@h.example:8443/some/path?q=1#f"));
    EXPECT_EQ(make()->Nimb->BaseUrl(), "https://h.example:8443");
    EXPECT_EQ(cfg->Nimb->BaseUrl(), std::string(buildinfo::kNimbBaseURL)) << "the run-time value stays";
    // Empty text restores the default for base-url, but for auth-url the empty text is stored and
    // read back as empty.
    ASSERT_FALSE(cfg->Nimb->Set("base-url", ""));
    EXPECT_EQ(make()->Nimb->BaseUrl(), std::string(buildinfo::kNimbBaseURL));
    ASSERT_FALSE(cfg->Nimb->Set("auth-url", ""));
    EXPECT_EQ(make()->Nimb->AuthUrl(), "");
    ASSERT_FALSE(cfg->Nimb->Set("default-workspace", "org/proj"));
    EXPECT_EQ(make()->Nimb->DefaultWorkspace(), "org/proj");

    const std::string before = file();
    // A non-numeric port, plain words, a host without a scheme and an unclosed IPv6 bracket are
    // all usage errors, and none of them writes to the file.
    for (const char* bad : {"https://h:notaport", "not a url", "h.example", "https://[::1"}) {
        platform::Error err = cfg->Nimb->Set("base-url", bad);
        ASSERT_TRUE(err) << bad;
        EXPECT_EQ(usageCode(err), 2) << bad;
    }
    EXPECT_EQ(file(), before);
}

// When the file has no nimb object, Set adds one. The expected text shows the new member appended
// in compact form while the existing text is left unformatted.
TEST_F(ConfigTest, NimbSetCreatesMissingObject) {
    make();
    ASSERT_FALSE(mem->WriteFile(kConfigPath, "{\"_schema_version\": 1}", 0600));
    auto cfg = make();
    ASSERT_FALSE(cfg->Nimb->Set("default-workspace", "o/p"));
    EXPECT_EQ(file(), "{\"_schema_version\": 1, \"nimb\": {\"default-workspace\":\"o/p\"}}");
}

TEST_F(ConfigTest, ResolveConfigKey) {
    auto cfg = make();
    struct Case {
        std::string key, scope, resolved, err;
    };
    // Global keys stay bare, the nimb. prefix is stripped, and flag keys keep their whole name.
    // Keys are case-sensitive ("Format" fails), and a global key under nimb. gets its own message.
    const Case cases[] = {
        {"format", "global", "format", ""},
        {"nimb.base-url", "nimb", "base-url", ""},
        {"flag.mcp-server", "flag", "flag.mcp-server", ""},
        {"nimb.format", "", "", "invalid config key: \"nimb.format\" is a global key and cannot be addressed with the \"nimb.\" prefix"},
        {"nimb.nope", "", "", "invalid config key: \"nimb.nope\""},
        {"Format", "", "", "invalid config key: \"Format\""},
        {"flag.unknown", "", "", "invalid config key: \"flag.unknown\""},
        {"whatever", "", "", "invalid config key: \"whatever\""},
    };
    for (const auto& c : cases) {
        auto r = ResolveConfigKey(c.key, *cfg);
        if (c.err.empty()) {
            ASSERT_TRUE(r.ok()) << c.key;
            EXPECT_EQ(r->scope, c.scope);
            EXPECT_EQ(r->key, c.resolved);
        } else {
            ASSERT_FALSE(r.ok()) << c.key;
            EXPECT_EQ(r.error().Message(), c.err);
            EXPECT_EQ(usageCode(r.error()), 2);
        }
    }
}

// Entries list the global keys first, then the three cloud keys. An unset key such as
// credential-storage becomes JSON null.
TEST_F(ConfigTest, Printable) {
    auto cfg = make();
    auto p = cfg->Printable();
    std::vector<std::string> keys;
    for (auto& e : p.Entries) keys.push_back(e.Key);
    EXPECT_EQ(keys, (std::vector<std::string>{"format", "telemetry", "skill-auto-refresh", "credential-storage",
                                               "history-enabled", "history-limit", "tee-enabled", "tee-limit",
                                               "accept-env-vars", "nimb.auth-url", "nimb.base-url",
                                               "nimb.default-workspace"}));
    auto j = p.ToJSON();
    EXPECT_TRUE(j["credential-storage"].is_null());
    EXPECT_EQ(j["telemetry"], true);
    EXPECT_EQ(j["history-limit"], 1000);
    EXPECT_EQ(p.AsArray().size(), 12u);
    EXPECT_EQ(p.AsArray()[0]["key"], "format");
    EXPECT_EQ(cfg->Global->GetPrintable("format").ToJSON().dump(), "{\"format\":\"default\"}");
}

TEST_F(ConfigTest, UnreadableSettingsFileIsFault) {
    // The three bad files are a top-level array, a truncated object and text that is not JSON;
    // each one throws, prints the message on stdout and is left untouched.
    const char* bad[] = {"[1,2]", "{\"format\": \"json\"", "not json"};
    for (const char* content : bad) {
        ASSERT_FALSE(mem->MkdirAll(kDir, 0700));
        ASSERT_FALSE(mem->WriteFile(kConfigPath, content, 0600));
        ::testing::internal::CaptureStdout();
        EXPECT_THROW(make(), platform::Fault) << content;
        EXPECT_EQ(::testing::internal::GetCapturedStdout(), "Cannot read config file.\n");
        EXPECT_EQ(file(), content) << "the file is left as it was";
    }
    ASSERT_FALSE(mem->Remove(kConfigPath));
    // A directory standing where the file should be is a fault as well.
    ASSERT_FALSE(mem->MkdirAll(kConfigPath, 0700));
    ::testing::internal::CaptureStdout();
    EXPECT_THROW(make(), platform::Fault);
    EXPECT_EQ(::testing::internal::GetCapturedStdout(), "Cannot read config file.\n");
}

// Storage defaults to insecure, and an empty stored string counts as set while still leaving the
// mode insecure.
TEST_F(ConfigTest, CredentialStorageSettingSetsStoreMode) {
    auto cfg = make();
    EXPECT_EQ(cfg->Credentials->StorageMode(), "insecure");
    ASSERT_FALSE(mem->WriteFile(kConfigPath, "{\"credential-storage\": \"\", \"_schema_version\": 1}", 0600));
    auto cfg2 = make();
    EXPECT_TRUE(cfg2->Global->CredentialStorageIsSet());
    EXPECT_EQ(cfg2->Credentials->StorageMode(), "insecure");
}

// The loser of the exclusive creation reads the winner's file, even while the winner is still writing it.
TEST(ConfigRace, LoserReadsWinnersFile) {
    FakeEnv env;
    char tmpl[] = "/tmp/clicfg-race-XXXXXX";
    std::string root = mkdtemp(tmpl);
    ScopedConfigPrefix prefix(root);
    auto os = fs::OsFs();
    const std::string dir = root + "/vyrna/cli", path = dir + "/config.json";
    ASSERT_FALSE(os->MkdirAll(dir, 0700));
    // The test opens the file exclusively, so it holds the winner's side of the creation while
    // NewConfig takes the loser's.
    auto f = os->OpenFile(path, fs::kWrite | fs::kCreate | fs::kExclusive, 0600);
    ASSERT_TRUE(f.ok());
    std::thread winner([&] {
        // The file stays empty for 150 ms, so the "toon" read below proves that NewConfig saw the
        // complete content rather than the empty file.
        std::this_thread::sleep_for(std::chrono::milliseconds(150));
        ASSERT_FALSE((*f)->Write("{\"format\": \"toon\", \"_schema_version\": 1}"));
        ASSERT_FALSE((*f)->Close());
    });
    ConfigPtr cfg;
    EXPECT_NO_THROW(cfg = NewConfig(os, "dev"));
    winner.join();
    ASSERT_TRUE(cfg);
    EXPECT_EQ(cfg->Global->Format(), "toon");
    (void)os->RemoveAll(root);
}

TEST(ConfigRace, TwoProcessesOnAFreshMachine) {
    FakeEnv env;
    auto os = fs::OsFs();
    // Ten rounds, each in a fresh directory, give the two first runs repeated chances to collide.
    for (int round = 0; round < 10; round++) {
        char tmpl[] = "/tmp/clicfg-race-XXXXXX";
        std::string root = mkdtemp(tmpl);
        ScopedConfigPrefix prefix(root);
        int go[2];
        ASSERT_EQ(pipe(go), 0);
        pid_t kids[2];
        for (auto& k : kids) {
            k = fork();
            ASSERT_GE(k, 0);
            if (k == 0) {
                close(go[1]);
                char c;
                (void)!read(go[0], &c, 1);
                try {
                    auto cfg = NewConfig(os, "dev");
                    // Exit 0 for the default format, 4 for any other format and 3 for an
                    // exception. _exit skips the child's atexit handlers and stdio flushing.
                    _exit(cfg->Global->Format() == "default" ? 0 : 4);
                } catch (...) {
                    _exit(3);
                }
            }
        }
        close(go[0]);
        close(go[1]);  // both children start now
        for (pid_t k : kids) {
            int status = 0;
            waitpid(k, &status, 0);
            EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "round " << round;
        }
        auto text = os->ReadFile(root + "/vyrna/cli/config.json");
        ASSERT_TRUE(text.ok());
        // Whoever won, the file left behind must be complete JSON.
        EXPECT_TRUE(nlohmann::json::accept(*text));
        (void)os->RemoveAll(root);
    }
}

// `config set credential-storage`: the setting is recorded before the file loses its secrets.
TEST_F(ConfigTest, CredentialStorageSwitchKeepsSecretsReadable) {
    // Swaps in a fake keyring for the test; its items map shows what was written to it.
    ScopedKeyring kr;
    auto cfg = make();
    // Adding through the store in insecure mode puts "pw" into the plaintext credentials file,
    // which the switch must then clear.
    ASSERT_FALSE(cfg->Credentials->Dbms->Add("local", "u", "pw", "", "vorn://h"));
    ASSERT_FALSE(cfg->SetCredentialStorage("keyring"));
    EXPECT_NE(file().find("\"credential-storage\": \"keyring\""), std::string::npos);
    EXPECT_EQ(kr.fake->items["dbms/local/password"], "pw");
    EXPECT_EQ(mem->ReadFile(kCredsPath)->find("pw"), std::string::npos);
    auto next = make();
    EXPECT_EQ(next->Credentials->StorageMode(), "keyring");
    EXPECT_EQ((*next->Credentials->Dbms->Get("local"))->Password, "pw");

    ASSERT_FALSE(next->SetCredentialStorage("insecure"));
    // Switching back to insecure empties the keyring and leaves the password readable from the
    // plaintext file.
    EXPECT_TRUE(kr.fake->items.empty());
    auto back = make();
    EXPECT_EQ(back->Credentials->StorageMode(), "insecure");
    EXPECT_EQ((*back->Credentials->Dbms->Get("local"))->Password, "pw");
    ASSERT_FALSE(back->SetCredentialStorage("insecure")) << "already insecure: nothing moves";
    EXPECT_EQ(back->SetCredentialStorage("file").Message(),
              "invalid value for 'credential-storage': file (valid values: keyring, insecure)");
}

// FailingFs fails at its Rename step during the switch, which the test name ties to the settings
// write. The switch must throw, roll back the keyring entries and leave the setting unset with the
// plaintext password intact.
TEST(ConfigCredentialStorage, SettingsWriteFailureLeavesPlaintextInCharge) {
    FakeEnv env;
    ScopedConfigPrefix prefix{kRoot};
    ScopedKeyring kr;
    auto f = std::make_shared<common::clicfg::testing::FailingFs>();
    auto cfg = NewConfig(f, "dev");
    ASSERT_FALSE(cfg->Credentials->Dbms->Add("local", "u", "pw", "", "vorn://h"));
    f->fail = common::clicfg::testing::FailingFs::Step::Rename;
    EXPECT_THROW((void)cfg->SetCredentialStorage("keyring"), platform::Fault);
    f->fail = common::clicfg::testing::FailingFs::Step::None;
    EXPECT_TRUE(kr.fake->items.empty()) << "the entries written are rolled back";
    auto next = NewConfig(f, "dev");
    EXPECT_FALSE(next->Global->CredentialStorageIsSet());
    EXPECT_EQ((*next->Credentials->Dbms->Get("local"))->Password, "pw");
}

TEST_F(ConfigTest, CommandFlagBindings) {
    auto cfg = make();
    platform::cli::Command nimb("nimb");
    nimb.PersistentFlags().String("base-url", "", "cloud API address");
    // Binding alone changes nothing: a flag whose Changed is false is ignored.
    cfg->Nimb->BindBaseUrl(nimb);
    EXPECT_EQ(cfg->Nimb->BaseUrl(), std::string(buildinfo::kNimbBaseURL)) << "an unset flag does not count";
    auto* f = nimb.PersistentFlags().Lookup("base-url");
    // Setting the value is not enough: Changed must also be true, as the command-line parser would
    // mark it, before the flag outranks the stored value.
    ASSERT_FALSE(f->Value->Set("https://flag.example:9/p"));
    f->Changed = true;
    EXPECT_EQ(cfg->Nimb->BaseUrl(), "https://flag.example:9");
    platform::cli::Command bare("instance");
    // A command without an --auth-url flag cannot be bound, and the attempt throws.
    EXPECT_THROW(cfg->Nimb->BindAuthUrl(bare), platform::Fault);

    platform::cli::Command root("vyrna-cli");
    root.PersistentFlags().String("format", "", "output format");
    cfg->Global->BindFormat(root.PersistentFlags().LookupShared("format"));
    auto* ff = root.PersistentFlags().Lookup("format");
    ASSERT_FALSE(ff->Value->Set("toon"));
    ff->Changed = true;
    EXPECT_EQ(cfg->Global->Format(), "toon");
}
