#include "common/clicfg/credentials/credentials.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <map>
#include <nlohmann/json.hpp>
#include <set>
#include <sstream>

#include "common/clicfg/credentials/fakekeyring_test.h"
#include "common/clierr/clierr.h"

namespace fs = platform::fs;
using namespace common::clicfg::credentials;
using platform::Error;
using common::clicfg::testing::FakeKeyring;

namespace {

const std::string kPrefix = "/home/t/.config";
const std::string kFile = kPrefix + "/vyrna/cli/credentials.json";

struct CredsTest : ::testing::Test {
    std::shared_ptr<FakeKeyring> kr = std::make_shared<FakeKeyring>();
    KeyringProviderPtr savedKr = defaultKeyring;
    decltype(nowUnix) savedNow = nowUnix;
    decltype(nowUnixMilli) savedMilli = nowUnixMilli;
    fs::FsPtr mem = fs::NewMemFs();
    std::ostringstream warn;

    CredsTest() {
        defaultKeyring = kr;
        nowUnix = [] { return int64_t{1700000000}; };
        nowUnixMilli = [] { return int64_t{1700000000000}; };
    }
    ~CredsTest() override {
        defaultKeyring = savedKr;
        nowUnix = savedNow;
        nowUnixMilli = savedMilli;
    }
    CredentialsPtr load() { return NewCredentials(mem, kPrefix); }
    std::string file() { return *mem->ReadFile(kFile); }
    nlohmann::json fileJSON() { return nlohmann::json::parse(file()); }
    void setFile(const std::string& text) {
        ASSERT_FALSE(mem->MkdirAll(fs::Dir(kFile), 0700));
        ASSERT_FALSE(mem->WriteFile(kFile, text, 0600));
    }
    // A store in keyring mode with secrets loaded, as NewConfig leaves it.
    CredentialsPtr loadKeyring() {
        auto c = load();
        c->SetStorageMode("keyring");
        c->loadSensitiveFieldsFromKeyring(warn);
        return c;
    }
};

int code(const Error& e) {
    auto* c = common::clierr::AsCLIError(e);
    return c ? c->Code : -1;
}

const char* kEmpty =
    "{\"nimb\":{\"default-credential\":\"\",\"credentials\":[]},\"dbms\":{\"default-credential\":\"\",\"credentials\":[]},"
    "\"embed\":{\"default-credential\":\"\",\"credentials\":[]}}";

}  // namespace

TEST_F(CredsTest, MissingOrEmptyFileCreatesEmptyStore) {
    auto c = load();
    EXPECT_EQ(file(), kEmpty);
    EXPECT_EQ(mem->Stat(kFile)->mode & 0777, 0600u);
    EXPECT_FALSE(c->HasAnyCredentials());
    EXPECT_EQ(c->StorageMode(), "insecure");
    setFile("");
    load();
    EXPECT_EQ(file(), kEmpty);
}

TEST_F(CredsTest, FileLayoutRoundTrips) {
    auto c = load();
    ASSERT_FALSE(c->Nimb->Add("n", "id", "sec"));
    ASSERT_FALSE(c->Dbms->Add("local", "vyrna", "pw", "db", "vorn://localhost:7687"));
    ASSERT_FALSE(c->Embed->Add("e", "vertex", "m", "", "k", 768, "proj", "loc"));
    const std::string want =
        "{\"nimb\":{\"default-credential\":\"n\",\"credentials\":[{\"name\":\"n\",\"client-id\":\"id\",\"client-secret\":"
        "\"sec\",\"access-token\":\"\",\"token-expiry\":0}]},\"dbms\":{\"default-credential\":\"local\",\"credentials\":"
        "[{\"name\":\"local\",\"username\":\"vyrna\",\"password\":\"pw\",\"database-name\":\"db\",\"uri\":\"vorn://"
        "localhost:7687\"}]},\"embed\":{\"default-credential\":\"e\",\"credentials\":[{\"name\":\"e\",\"provider\":"
        "\"vertex\",\"model\":\"m\",\"base-url\":\"\",\"dimensions\":768,\"api-key\":\"k\",\"vertex-project\":\"proj\","
        "\"vertex-location\":\"loc\"}]}}";
    EXPECT_EQ(file(), want);
    auto again = load();
    EXPECT_EQ(file(), want);
    EXPECT_EQ((*again->Dbms->Get("local"))->Password, "pw");
    EXPECT_EQ((*again->Embed->Get("e"))->Dimensions, 768);
}

TEST_F(CredsTest, OlderFileWithoutEmbedOrWithNullCollections) {
    setFile("{\"nimb\":null,\"dbms\":{\"default-credential\":\"a\",\"credentials\":[{\"name\":\"a\",\"password\":\"p\"}]},"
            "\"extra\":1}");
    auto c = load();
    EXPECT_EQ(c->Dbms->Credentials.size(), 1u);
    EXPECT_TRUE(c->Embed->Credentials.empty());
    ASSERT_FALSE(c->Dbms->SetDefault("a"));
    EXPECT_TRUE(fileJSON().contains("embed"));
    EXPECT_TRUE(fileJSON()["nimb"]["credentials"].is_array());
}

TEST_F(CredsTest, CorruptFileIsCopiedAsideAndReset) {
    const char* bad[] = {"not json", "[1]", "{\"dbms\": []}", "{\"nimb\":{\"credentials\":[{\"name\":\"n\",\"token-expiry\":\"soon\"}]}}"};
    for (const char* content : bad) {
        setFile(content);
        try {
            load();
            ADD_FAILURE() << "no fault for " << content;
        } catch (const platform::Fault& f) {
            std::string msg = f.what();
            EXPECT_EQ(msg.rfind("credentials file " + kFile + " is corrupt and could not be parsed (", 0), 0u) << msg;
            EXPECT_NE(msg.find("a copy has been saved to " + kFile + ".corrupt-1700000000 and the file has been reset"),
                      std::string::npos) << msg;
        }
        EXPECT_EQ(*mem->ReadFile(kFile + ".corrupt-1700000000"), content);
        EXPECT_EQ(file(), kEmpty);
        EXPECT_NO_THROW(load()) << "the next run starts empty";
    }
    // When the copy cannot be written the message says so.
    setFile("{");
    ASSERT_FALSE(mem->Remove(kFile + ".corrupt-1700000000"));
    ASSERT_FALSE(mem->MkdirAll(kFile + ".corrupt-1700000000", 0700));
    try {
        load();
        ADD_FAILURE() << "no fault";
    } catch (const platform::Fault& f) {
        EXPECT_NE(std::string(f.what()).find("additionally failed to back it up: "), std::string::npos) << f.what();
        EXPECT_NE(std::string(f.what()).find("The file has been reset to empty credentials."), std::string::npos);
    }
    EXPECT_EQ(file(), kEmpty);
}

TEST_F(CredsTest, CollectionDefaultsAndRefusals) {
    auto c = load();
    ASSERT_FALSE(c->Dbms->Add("a", "u", "p", "", "vorn://h"));
    ASSERT_FALSE(c->Dbms->Add("b", "u", "p", "", "vorn://h"));
    EXPECT_EQ(c->Dbms->DefaultCredential, "a");
    ASSERT_FALSE(c->Dbms->Add("A", "u", "p", "", "vorn://h")) << "names differ by case";
    Error dup = c->Dbms->Add("a", "u", "p", "", "");
    EXPECT_EQ(dup.Message(), "already have credential with name a");
    EXPECT_EQ(code(dup), 2);
    for (const char* reserved : {"desktop", "desktop-connection:abc"}) {
        Error err = c->Dbms->Add(reserved, "u", "p", "", "");
        ASSERT_TRUE(err) << reserved;
        EXPECT_EQ(err.Message().rfind(std::string("credential name \"") + reserved + "\" is reserved \xe2\x80\x94 ", 0), 0u);
    }
    EXPECT_FALSE(c->Dbms->Add("desktopx", "u", "p", "", ""));
    EXPECT_FALSE(c->Dbms->Add("my-desktop", "u", "p", "", ""));

    ASSERT_FALSE(c->Dbms->Remove("a"));
    EXPECT_EQ(c->Dbms->DefaultCredential, "");
    auto none = c->Dbms->GetDefault();
    ASSERT_TRUE(none.ok());
    EXPECT_EQ(*none, nullptr);
    ASSERT_FALSE(c->Dbms->Add("c", "u", "p", "", ""));
    EXPECT_EQ(c->Dbms->DefaultCredential, "") << "the collection was not empty";
    EXPECT_EQ(c->Dbms->Remove("zz").Message(), "could not find credential with name zz to remove");
    EXPECT_EQ(c->Dbms->SetDefault("zz").Message(), "could not find credential with name zz");
    EXPECT_EQ(c->Dbms->SetEmbed("zz", "e").Message(), "could not find credential with name zz");
    ASSERT_FALSE(c->Dbms->SetEmbed("b", "e"));
    EXPECT_EQ(fileJSON()["dbms"]["credentials"][0]["embed-credential"], "e");

    auto nd = c->Nimb->GetDefault();
    ASSERT_FALSE(nd.ok());
    EXPECT_EQ(code(nd.error()), 4);
    EXPECT_EQ(nd.error().Message().rfind("default credential not set, create Nimb API credentials at ", 0), 0u);
    EXPECT_NE(nd.error().Message().find(") and run `credential nimb-client add` to store them"), std::string::npos);

    setFile("{\"dbms\":{\"default-credential\":\"gone\",\"credentials\":[]}}");
    auto stale = load()->Dbms->GetDefault();
    ASSERT_FALSE(stale.ok());
    EXPECT_EQ(stale.error().Message(), "could not find credential with name gone");
}

TEST_F(CredsTest, AccessTokens) {
    auto c = load();
    ASSERT_FALSE(c->Nimb->Add("n", "id", "sec"));
    NimbCredential probe;
    probe.Name = "n";
    auto stored = c->Nimb->UpdateAccessToken(probe, "tok", 3600);
    ASSERT_TRUE(stored.ok());
    EXPECT_EQ((*stored)->TokenExpiry, 1700000000000 + 3540 * 1000);
    EXPECT_TRUE((*stored)->HasValidAccessToken());
    nowUnixMilli = [] { return int64_t{1700000000000 + 3540 * 1000}; };
    EXPECT_FALSE((*stored)->HasValidAccessToken());
    auto cleared = c->Nimb->ClearAccessToken(probe);
    ASSERT_TRUE(cleared.ok());
    EXPECT_EQ((*cleared)->AccessToken, "");
    EXPECT_EQ((*cleared)->TokenExpiry, 1700000000000 + 3540 * 1000);
    probe.Name = "other";
    EXPECT_FALSE(c->Nimb->ClearAccessToken(probe).ok());
}

TEST_F(CredsTest, PrintableRowsShowNoSecret) {
    auto c = load();
    ASSERT_FALSE(c->Nimb->Add("n", "client-id-1", "SECRET-1"));
    NimbCredential probe;
    probe.Name = "n";
    ASSERT_TRUE(c->Nimb->UpdateAccessToken(probe, "TOKEN-1", 60).ok());
    ASSERT_FALSE(c->Dbms->Add("p", "neo", "PASSWORD-1", "db", "vorn://user:PASSWORD-2@db.example:7687/x"));
    ASSERT_FALSE(c->Embed->Add("o", "openai", "m", "https://k:APIKEY-2@api.example", "APIKEY-1", 0, "", ""));
    ASSERT_FALSE(c->Embed->Add("v", "vertex", "m", "", "", 3, "proj", "eu"));

    std::string all = c->Nimb->Printable().ToJSON().dump() + c->Dbms->Printable().ToJSON().dump() +
                      c->Embed->Printable().ToJSON().dump();
    for (const char* secret : {"SECRET-1", "TOKEN-1", "PASSWORD-1", "PASSWORD-2", "APIKEY-1", "APIKEY-2", "token"})
        EXPECT_EQ(all.find(secret), std::string::npos) << secret << " in " << all;

    auto nimb = c->Nimb->Printable().AsArray();
    EXPECT_EQ(nimb[0], (nlohmann::json{{"name", "n"}, {"type", "nimb-client"}, {"identifier", "client-id-1"}, {"default", true}}));
    auto dbms = c->Dbms->Printable().AsArray();
    EXPECT_EQ(dbms[0]["uri"], "vorn://user:***@db.example:7687/x");
    EXPECT_EQ(dbms[0]["embed_credential"], "");
    auto embed = c->Embed->Printable().AsArray();
    EXPECT_FALSE(embed[0].contains("vertex_project"));
    EXPECT_EQ(embed[1]["vertex_project"], "proj");
    EXPECT_EQ(embed[1]["vertex_location"], "eu");
    EXPECT_EQ(embed[1]["dimensions"], 3);
    EXPECT_EQ(embed[1]["default"], false);
    EXPECT_EQ(c->Nimb->Printable().ToJSON().size(), 1u);
    EXPECT_EQ(load()->Embed->Printable().ToJSON().size(), 2u);
}

TEST(MaskURIPassword, Forms) {
    struct Case {
        std::string in, want;
    };
    const Case cases[] = {
        {"vorn://user:pass@host", "vorn://user:***@host"},
        {"vorn+s://u:p:q@h:7687/db?x=1", "vorn+s://u:***@h:7687/db?x=1"},
        {"vorn://user@host", "vorn://user@host"},
        {"vorn://host:7687", "vorn://host:7687"},
        {"vorn://h/p@x:y", "vorn://h/p@x:y"},
        {"", ""},
        {"u:p@host", "u:***@host"},
    };
    for (const auto& c : cases) EXPECT_EQ(MaskURIPassword(c.in), c.want) << c.in;
}

TEST_F(CredsTest, KeyringModeKeepsSecretsOutOfTheFile) {
    auto c = load();
    c->SetStorageMode("keyring");
    ASSERT_FALSE(c->Nimb->Add("n", "id", "sec"));
    NimbCredential probe;
    probe.Name = "n";
    ASSERT_TRUE(c->Nimb->UpdateAccessToken(probe, "tok", 3600).ok());
    ASSERT_FALSE(c->Dbms->Add("local", "u", "pw", "", "vorn://h"));
    ASSERT_FALSE(c->Embed->Add("e", "openai", "m", "", "key", 0, "", ""));
    auto j = fileJSON();
    EXPECT_EQ(j["nimb"]["credentials"][0]["client-secret"], "");
    EXPECT_EQ(j["nimb"]["credentials"][0]["access-token"], "");
    EXPECT_EQ(j["nimb"]["credentials"][0]["token-expiry"], 1700000000000 + 3540 * 1000);
    EXPECT_EQ(j["dbms"]["credentials"][0]["password"], "");
    EXPECT_EQ(j["embed"]["credentials"][0]["api-key"], "");
    EXPECT_EQ((*c->Dbms->Get("local"))->Password, "pw") << "memory keeps the secret";
    EXPECT_EQ(kr->items, (std::map<std::string, std::string>{{"nimb/n/client-secret", "sec"},
                                                             {"nimb/n/access-token", "tok"},
                                                             {"dbms/local/password", "pw"},
                                                             {"embed/e/api-key", "key"}}));
    // A cleared token loses its entry at the next save.
    ASSERT_TRUE(c->Nimb->ClearAccessToken(probe).ok());
    EXPECT_FALSE(kr->items.count("nimb/n/access-token"));

    auto again = loadKeyring();
    EXPECT_EQ(warn.str(), "");
    EXPECT_EQ((*again->Dbms->Get("local"))->Password, "pw");
    EXPECT_EQ((*again->Nimb->Get("n"))->ClientSecret, "sec");

    // A refused secret fails the change, which stays in memory only.
    kr->failSet.insert("dbms/other/password");
    Error err = again->Dbms->Add("other", "u", "pw2", "", "");
    ASSERT_TRUE(err);
    EXPECT_EQ(err.Message(), "keyring set dbms/other/password: no unlock");
    EXPECT_EQ(fileJSON()["dbms"]["credentials"].size(), 1u);
}

TEST_F(CredsTest, LoadingSecretsFromKeyring) {
    setFile("{\"dbms\":{\"default-credential\":\"\",\"credentials\":[{\"name\":\"gone\",\"password\":\"\"},"
            "{\"name\":\"plain\",\"password\":\"leftover\"},{\"name\":\"stuck\",\"password\":\"left2\"}]}}");
    kr->failSet.insert("dbms/stuck/password");
    auto c = loadKeyring();
    EXPECT_EQ(warn.str(),
              "Warning: keyring entry missing for credential (see key dbms/gone/password); remove and re-add the credential\n"
              "Warning: could not auto-migrate dbms/stuck/password to keyring: no unlock; plaintext copy remains in "
              "credentials file\n");
    EXPECT_EQ(kr->items["dbms/plain/password"], "leftover");
    // The save after the move fails on the stuck secret, so the file is left as it was: nothing is lost.
    EXPECT_EQ(fileJSON()["dbms"]["credentials"][1]["password"], "leftover");
    kr->failSet.clear();
    c = loadKeyring();
    EXPECT_EQ(fileJSON()["dbms"]["credentials"][1]["password"], "");
    EXPECT_EQ(fileJSON()["dbms"]["credentials"][2]["password"], "");
    EXPECT_EQ(kr->items["dbms/stuck/password"], "left2");
}

// A secret whose keyring read failed is unknown, not cleared: later saves keep its entry.
TEST_F(CredsTest, UnreadSecretKeepsItsEntry) {
    kr->items = {{"nimb/n/client-secret", "sec"}, {"nimb/n/access-token", "tok"}, {"dbms/a/password", "pa"}};
    setFile("{\"nimb\":{\"default-credential\":\"n\",\"credentials\":[{\"name\":\"n\",\"client-id\":\"i\"}]},"
            "\"dbms\":{\"default-credential\":\"a\",\"credentials\":[{\"name\":\"a\"}]}}");
    kr->failGet.insert("nimb/n/client-secret");
    auto c = loadKeyring();
    EXPECT_EQ(warn.str(), "Warning: keyring read failed for nimb/n/client-secret: the collection is locked\n");
    EXPECT_EQ((*c->Nimb->Get("n"))->AccessToken, "") << "the rest of the record was not read";
    kr->failGet.clear();

    ASSERT_FALSE(c->Dbms->Add("b", "u", "pb", "", ""));
    EXPECT_EQ(kr->items["nimb/n/client-secret"], "sec");
    EXPECT_EQ(kr->items["nimb/n/access-token"], "tok");
    EXPECT_TRUE(kr->deleted.empty());

    Error err = c->MigrateToKeyring();
    ASSERT_TRUE(err);
    EXPECT_EQ(code(err), 2);
    EXPECT_NE(err.Message().find("nimb/n/client-secret could not be read"), std::string::npos) << err.Message();
    EXPECT_EQ(kr->items["nimb/n/client-secret"], "sec");

    // A new value given on purpose replaces the entry.
    NimbCredential probe;
    probe.Name = "n";
    ASSERT_TRUE(c->Nimb->UpdateAccessToken(probe, "tok2", 60).ok());
    EXPECT_EQ(kr->items["nimb/n/access-token"], "tok2");
    EXPECT_EQ(kr->items["nimb/n/client-secret"], "sec");
}

TEST_F(CredsTest, RemoveInKeyringMode) {
    auto c = load();
    c->SetStorageMode("keyring");
    ASSERT_FALSE(c->Nimb->Add("n", "id", "sec"));
    ASSERT_FALSE(c->Dbms->Add("a", "u", "pa", "", ""));
    ASSERT_FALSE(c->RemoveNimb("n", warn));
    EXPECT_FALSE(kr->items.count("nimb/n/client-secret"));
    EXPECT_EQ(warn.str(), "");
    EXPECT_EQ(c->RemoveDbms("zz", warn).Message(), "could not find credential with name zz");

    // An unreachable keyring: the record still goes, with a warning.
    kr->down = true;
    auto d = loadKeyring();
    warn.str("");
    ASSERT_FALSE(d->RemoveDbms("a", warn));
    EXPECT_EQ(warn.str().rfind("Warning: keyring delete dbms/a/password: keyring delete refused", 0), 0u) << warn.str();
    EXPECT_TRUE(fileJSON()["dbms"]["credentials"].empty());
}

TEST_F(CredsTest, RemoveFailsWhenAnotherSecretIsRefused) {
    auto c = load();
    c->SetStorageMode("keyring");
    ASSERT_FALSE(c->Dbms->Add("a", "u", "pa", "", ""));
    ASSERT_FALSE(c->Dbms->Add("b", "u", "pb", "", ""));
    kr->failSet.insert("dbms/b/password");
    Error err = c->RemoveDbms("a", warn);
    ASSERT_TRUE(err);
    EXPECT_EQ(err.Message(), "keyring set dbms/b/password: no unlock");
    EXPECT_EQ(fileJSON()["dbms"]["credentials"].size(), 2u);
}

TEST_F(CredsTest, MigrateToKeyring) {
    auto c = load();
    ASSERT_FALSE(c->Dbms->Add("a", "u", "pa", "", ""));
    ASSERT_FALSE(c->Dbms->Add("b", "u", "pb", "", ""));
    ASSERT_FALSE(c->Dbms->Add("c", "u", "pc", "", ""));

    // The third Set fails: the two entries written go, the file and the mode stay.
    kr->failSetCall = 3;
    Error err = c->MigrateToKeyring();
    ASSERT_TRUE(err);
    EXPECT_TRUE(kr->items.empty());
    EXPECT_EQ(fileJSON()["dbms"]["credentials"][0]["password"], "pa");
    EXPECT_EQ(c->StorageMode(), "insecure");

    // The setting is recorded while the file still holds the secrets; its failure undoes the entries.
    kr->failSetCall = -1;
    bool committed = false;
    err = c->MigrateToKeyring([&]() -> Error {
        committed = true;
        EXPECT_EQ(fileJSON()["dbms"]["credentials"][2]["password"], "pc");
        EXPECT_EQ(kr->items.size(), 3u);
        return platform::NewError("settings write failed");
    });
    EXPECT_TRUE(committed);
    EXPECT_EQ(err.Message(), "settings write failed");
    EXPECT_TRUE(kr->items.empty());
    EXPECT_EQ(fileJSON()["dbms"]["credentials"][2]["password"], "pc");
    EXPECT_EQ(c->StorageMode(), "insecure");
    // A fault while recording (the settings file cannot be written) leaves the same state.
    EXPECT_THROW((void)c->MigrateToKeyring([]() -> Error { platform::Panic("write config.json: no space"); }),
                 platform::Fault);
    EXPECT_TRUE(kr->items.empty());
    EXPECT_EQ(fileJSON()["dbms"]["credentials"][0]["password"], "pa");

    ASSERT_FALSE(c->MigrateToKeyring([] { return Error(); }));
    EXPECT_EQ(c->StorageMode(), "keyring");
    EXPECT_EQ(fileJSON()["dbms"]["credentials"][0]["password"], "");
    EXPECT_EQ(kr->items.size(), 3u);

    // Again in keyring mode: a failing Set leaves the existing entries, the only copy, alone.
    kr->setCalls = 0;
    kr->failSetCall = 2;
    ASSERT_TRUE(c->MigrateToKeyring());
    EXPECT_EQ(kr->items.size(), 3u);
    EXPECT_EQ(c->StorageMode(), "keyring");
}

TEST_F(CredsTest, MigrateToKeyringRefusals) {
    auto c = load();
    ASSERT_FALSE(c->Dbms->Add("a", "u", "", "", ""));
    Error err = c->MigrateToKeyring();
    ASSERT_TRUE(err);
    EXPECT_EQ(err.Message(), "cannot migrate credential: dbms/a/password is empty; remove and re-add the credential");
    EXPECT_EQ(kr->setCalls, 0);
    kr->down = true;
    err = c->MigrateToKeyring();
    EXPECT_EQ(code(err), 2);
    EXPECT_EQ(err.Message().rfind("keyring is unavailable (the collection is locked)\nTo set up the keyring daemon, run:\n"
                                  "  sudo apt-get install gnome-keyring libsecret-1-0\n",
                                  0),
              0u)
        << err.Message();
}

TEST_F(CredsTest, MigrateToInsecure) {
    auto empty = load();
    kr->down = true;
    empty->SetStorageMode("keyring");
    EXPECT_FALSE(empty->MigrateToInsecure()) << "nothing to read";
    EXPECT_EQ(empty->StorageMode(), "insecure");
    kr->down = false;

    auto c = load();
    c->SetStorageMode("keyring");
    ASSERT_FALSE(c->Nimb->Add("n", "id", "sec"));
    ASSERT_FALSE(c->Dbms->Add("a", "u", "pa", "", ""));

    kr->failGet.insert("dbms/a/password");
    Error err = c->MigrateToInsecure();
    EXPECT_EQ(err.Message(), "keyring get dbms/a/password: the collection is locked");
    EXPECT_EQ(c->StorageMode(), "keyring");
    EXPECT_EQ(kr->items.size(), 2u);
    EXPECT_EQ(fileJSON()["nimb"]["credentials"][0]["client-secret"], "");
    kr->failGet.clear();

    bool committed = false;
    ASSERT_FALSE(c->MigrateToInsecure([&]() -> Error {
        committed = true;
        EXPECT_EQ(fileJSON()["dbms"]["credentials"][0]["password"], "pa") << "the file holds the secrets first";
        EXPECT_EQ(kr->items.size(), 2u) << "the entries go last";
        return {};
    }));
    EXPECT_TRUE(committed);
    EXPECT_EQ(c->StorageMode(), "insecure");
    EXPECT_TRUE(kr->items.empty());
    EXPECT_EQ(fileJSON()["nimb"]["credentials"][0]["client-secret"], "sec");

    // A missing required secret refuses the switch.
    auto d = load();
    d->SetStorageMode("keyring");
    (*d->Dbms->Get("a"))->Password.clear();
    err = d->MigrateToInsecure();
    EXPECT_EQ(err.Message(), "cannot migrate credential: dbms/a/password not found in keyring; remove and re-add the credential");
}

TEST_F(CredsTest, Probe) {
    auto c = load();
    EXPECT_FALSE(c->ProbeKeyringAvailability());
    kr->items["__vyrna-cli-probe__"] = "x";
    EXPECT_FALSE(c->ProbeKeyringAvailability());
    kr->down = true;
    EXPECT_EQ(c->ProbeKeyringAvailability().Message(), "the collection is locked");
}

// Against the real Secret Service: a migration stores the secret where a later run finds it.
TEST(CredentialsKeyring, MigrationRoundTripThroughTheOsKeyring) {
    const char* v = std::getenv("VYRNA_TEST_KEYRING");
    if (!v || std::string(v) != "1") GTEST_SKIP() << "VYRNA_TEST_KEYRING is not set";
    auto saved = defaultKeyring;
    defaultKeyring = goKeyringProvider();
    auto mem = fs::NewMemFs();
    const std::string name = "test-" + std::to_string(getpid());
    auto c = NewCredentials(mem, "/cfg");
    ASSERT_FALSE(c->Dbms->Add(name, "u", "real-secret", "", "vorn://h"));
    ASSERT_FALSE(c->MigrateToKeyring());
    auto again = NewCredentials(mem, "/cfg");
    again->SetStorageMode("keyring");
    std::ostringstream warn;
    again->loadSensitiveFieldsFromKeyring(warn);
    EXPECT_EQ(warn.str(), "");
    EXPECT_EQ((*again->Dbms->Get(name))->Password, "real-secret");
    EXPECT_FALSE(again->RemoveDbms(name, warn));
    EXPECT_TRUE(IsNotFound(defaultKeyring->Get("vyrna-cli", "dbms/" + name + "/password").error()));
    defaultKeyring = saved;
}
