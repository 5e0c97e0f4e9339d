/*
 * Runs the `credential` command group end to end against an in-memory filesystem and a scoped
 * keyring, checking exit codes, exact error messages, stored values and printed output. Each `run`
 * call builds a fresh root command, prepends "credential" to the arguments and captures stdout,
 * stderr and the returned error in an `Outcome`. The fixture's `reset` seeds one embedding
 * credential e1 and one dbms profile local linked to it, which the duplicate, link and removal
 * cases rely on. `TermGuard` makes stdin and stdout look like non-terminals and turns agent mode
 * off, so nothing prompts unless a test flips a hook itself; its destructor restores every hook it
 * saved.
 */
#include "vyrna-cli/internal/subcommands/credential/credential.h"

#include <gtest/gtest.h>

#include <map>
#include <sstream>

#include "common/clicfg/credentials/fakekeyring_test.h"
#include "common/clicfg/testenv_test.h"
#include "common/clierr/clierr.h"
#include "common/confirm/confirm.h"
#include "common/flags/flags.h"
#include "common/output/output.h"
#include "vyrna-cli/internal/subcommands/credential/credcommon/credcommon.h"

namespace fs = platform::fs;
using namespace common::clicfg;
using namespace common::clicfg::testing;
using vyrnacli::subcommands::credential::NewCredentialCmd;
namespace cc = vyrnacli::subcommands::credential::credcommon;

namespace {

// The replaceable terminal tests and the secret reader, set back at the end of a test.
struct TermGuard {
    // Member initializers run before the constructor body, so these capture the real hooks before
    // the constructor overrides them, and the destructor can put them back.
    decltype(common::confirm::stdinIsTerminal) stdinTty = common::confirm::stdinIsTerminal;
    decltype(cc::readSecret) reader = cc::readSecret;
    decltype(common::output::StdoutIsTerminal) stdoutTty = common::output::StdoutIsTerminal;
    decltype(common::output::IsAgent) agent = common::output::IsAgent;
    // With stdin not a terminal, commands neither prompt nor read a secret, so a missing password
    // or client secret becomes the "is required" error instead of a blocked read.
    TermGuard() {
        common::confirm::stdinIsTerminal = [] { return false; };
        common::output::StdoutIsTerminal = [] { return false; };
        common::output::IsAgent = [] { return false; };
    }
    ~TermGuard() {
        common::confirm::stdinIsTerminal = stdinTty;
        // The constructor leaves readSecret alone, but it is still restored here because tests
        // such as SecretsAreAskedForAtATerminal replace it.
        cc::readSecret = reader;
        common::output::StdoutIsTerminal = stdoutTty;
        common::output::IsAgent = agent;
    }
};

struct Outcome {
    platform::Error err;
    std::string out, err_;
    // Returns 0 on success, the CLI error's own Code when the error is one, and 1 for any other
    // error. In the cases below, usage errors from the commands give 2, while argument-count and
    // required-flag errors give 1.
    int code() const {
        if (!err) return 0;
        auto* c = common::clierr::AsCLIError(err);
        return c ? c->Code : 1;
    }
};

// Members are built in declaration order, so the environment, config prefix, keyring and terminal
// hooks are in place before any filesystem or config is made.
struct CredentialCmdTest : ::testing::Test {
    FakeEnv env;
    ScopedConfigPrefix prefix{kRoot};
    ScopedKeyring keyring;
    TermGuard term;
    fs::FsPtr mem = fs::NewMemFs();
    // Rebuilt by reset on each new in-memory filesystem, so it always points at the current one.
    ConfigPtr cfg;

    void SetUp() override { reset(); }

    // A fresh tree: one embedding credential e1 and one profile local linked to it.
    void reset() {
        // A new filesystem per reset means env files and credentials written by an earlier table
        // case cannot leak into the next one.
        mem = fs::NewMemFs();
        cfg = NewConfig(mem, "1.2.3");
        // Add and the other store calls return an Error that converts to false on success, hence
        // ASSERT_FALSE.
        ASSERT_FALSE(cfg->Credentials->Embed->Add("e1", "openai", "m", "", "sk-embed-secret-1", 0, "", ""));
        ASSERT_FALSE(cfg->Credentials->Dbms->Add("local", "vyrna", "pw-local-secret", "vyrna", "vorn://localhost:7687"));
        // This link is what SetEmbedAndRemove and FailedCommandsChangeNothing later check survives
        // or changes.
        ASSERT_FALSE(cfg->Credentials->Dbms->SetEmbed("local", "e1"));
        // Tests write their env files under /w.
        ASSERT_FALSE(mem->MkdirAll("/w", 0755));
    }

    void writeFile(const std::string& path, const std::string& text) { ASSERT_FALSE(mem->WriteFile(path, text, 0600)); }

    // A new root per call keeps flag values parsed in one call from carrying over to the next.
    // SilenceErrors leaves the error to be inspected through Outcome.
    Outcome run(std::vector<std::string> args) {
        auto root = std::make_unique<platform::cli::Command>("vyrna-cli");
        root->SilenceErrors = true;
        // Registers the output flag on the root so that `list --format json|table|toon` parses
        // under every subcommand.
        common::flags::RegisterOutputFlag(*root, cfg);
        root->AddCommand(NewCredentialCmd(cfg));
        std::ostringstream out, err;
        // Empty input: a confirmation prompt reads end-of-input and gets no "y", which
        // DeclinedPromptKeepsTheProfile relies on.
        std::istringstream in;
        root->SetOut(out);
        root->SetErr(err);
        root->SetIn(in);
        // Callers pass only the path below the group, e.g. {"dbms", "list"} runs `credential dbms
        // list`.
        args.insert(args.begin(), "credential");
        root->SetArgs(args);
        Outcome r;
        r.err = root->Execute();
        r.out = out.str();
        r.err_ = err.str();
        return r;
    }

    // Returns nullptr when the profile is absent, so tests can assert a removal by comparing with
    // nullptr.
    std::shared_ptr<credentials::DbmsCredential> dbms(const std::string& name) {
        auto r = cfg->Credentials->Dbms->Get(name);
        return r.ok() ? *r : nullptr;
    }
    // The stored credentials file as raw text, compared whole before and after failing commands.
    std::string credsFile() { return *mem->ReadFile(kCredsPath); }
};

// One table drives many commands; each case starts from the seeded tree and lists any env files to
// write first.
TEST_F(CredentialCmdTest, MessagesAndExitCodes) {
    struct Case {
        std::string name;
        std::map<std::string, std::string> files;
        std::vector<std::string> args;
        int code;
        std::string message;  // the whole message, or empty for success
    };
    // A file whose CLIENT_SECRET is present but empty; used twice to show it fails alone but
    // passes when --client-secret fills the value.
    const std::string emptySecret = "CLIENT_ID=id\nCLIENT_SECRET=\nCLIENT_NAME=n\n";
    // An empty message checks only the exit code, e.g. the unreadable env file case, whose text is
    // not pinned. `nimb-client list` accepts extra arguments while `dbms list` rejects them as an
    // unknown command.
    const Case cases[] = {
        {"nimb add from file", {{"/w/n.env", "CLIENT_ID=id\nCLIENT_SECRET=s3cret-value\nCLIENT_NAME=n\n"}},
         {"nimb-client", "add", "--env", "/w/n.env"}, 0, ""},
        {"nimb empty secret in file", {{"/w/n.env", emptySecret}}, {"nimb-client", "add", "--env", "/w/n.env"}, 2,
         "--env \"/w/n.env\": CLIENT_SECRET has an empty value"},
        {"nimb empty secret given by flag", {{"/w/n.env", emptySecret}},
         {"nimb-client", "add", "--env", "/w/n.env", "--client-secret", "s3cret-value"}, 0, ""},
        {"nimb secret missing", {}, {"nimb-client", "add", "--name", "a", "--client-id", "x"}, 2,
         "--client-secret is required (provide via --env as CLIENT_SECRET, or pass --client-secret)"},
        {"nimb name missing", {}, {"nimb-client", "add", "--client-id", "x"}, 2,
         "--name is required (provide via --env as CLIENT_NAME, or pass --name)"},
        {"nimb unreadable env file", {}, {"nimb-client", "add", "--env", "/w/none.env"}, 2, ""},
        {"nimb list ignores arguments", {}, {"nimb-client", "list", "extra"}, 0, ""},
        {"nimb remove needs a name", {}, {"nimb-client", "remove"}, 1, "accepts 1 arg(s), received 0"},
        {"nimb use unknown", {}, {"nimb-client", "use", "x"}, 2, "could not find credential with name x"},
        {"dbms only other keys", {{"/w/d.env", "OTHER=1\n"}}, {"dbms", "add", "--env", "/w/d.env"}, 2,
         "--name is required (provide via --env as NIMB_INSTANCENAME, or pass --name)"},
        {"dbms empty password in file",
         {{"/w/d.env", "VYRNA_URI=vorn://h:7687\nVYRNA_USERNAME=u\nVYRNA_PASSWORD=\nNIMB_INSTANCENAME=i\n"}},
         {"dbms", "add", "--env", "/w/d.env"}, 2, "--env \"/w/d.env\": VYRNA_PASSWORD has an empty value"},
        {"dbms empty password, flag given",
         {{"/w/d.env", "VYRNA_URI=vorn://h:7687\nVYRNA_USERNAME=u\nVYRNA_PASSWORD=\nNIMB_INSTANCENAME=i\n"}},
         {"dbms", "add", "--env", "/w/d.env", "--password", "pw-from-flag"}, 0, ""},
        {"dbms password missing", {}, {"dbms", "add", "--name", "a", "--username", "u", "--uri", "vorn://h"}, 2,
         "--password is required (provide via --env as VYRNA_PASSWORD, or pass --password)"},
        {"dbms unknown embed link", {},
         {"dbms", "add", "--name", "a", "--username", "u", "--password", "pw-123456", "--uri", "vorn://h",
          "--embed-credential", "nope"},
         2, "invalid --embed-credential \"nope\": no such embed credential (run `credential embed list` to see available)"},
        {"dbms reserved name", {},
         {"dbms", "add", "--name", "desktop", "--username", "u", "--password", "pw-123456", "--uri", "vorn://h"}, 2,
         "credential name \"desktop\" is reserved — 'query --credential desktop' and 'query --credential "
         "desktop-connection:<uuid>' resolve against the running Vyrna Desktop 2 instance, not the persisted store. "
         "Pick a different name."},
        {"dbms duplicate", {},
         {"dbms", "add", "--name", "local", "--username", "u", "--password", "pw-123456", "--uri", "vorn://h"}, 2,
         "already have credential with name local"},
        {"dbms list refuses arguments", {}, {"dbms", "list", "extra"}, 1,
         "unknown command \"extra\" for \"vyrna-cli credential dbms list\""},
        {"dbms set-embed unknown profile", {}, {"dbms", "set-embed", "nope"}, 2,
         "no dbms credential named \"nope\" (run `credential dbms list` to see available)"},
        {"dbms set-embed unknown embed", {}, {"dbms", "set-embed", "local", "missing"}, 2,
         "no embed credential named \"missing\" (run `credential embed list` to see available)"},
        {"dbms set-embed three args", {}, {"dbms", "set-embed", "a", "b", "c"}, 1,
         "accepts between 1 and 2 arg(s), received 3"},
        {"dbms remove without confirmation", {}, {"dbms", "remove", "local"}, 2,
         "refusing to delete dbms \"local\" without confirmation: pass both --yes and --force to proceed "
         "non-interactively"},
        {"dbms remove unknown", {}, {"dbms", "remove", "x", "--yes", "--force"}, 2,
         "could not find credential with name x"},
        {"embed provider is case-sensitive", {}, {"embed", "add", "--name", "o", "--provider", "OpenAI", "--model", "m"},
         2, "invalid --provider \"OpenAI\": must be one of [openai ollama huggingface gemini vertex]"},
        {"embed vertex flags on openai", {},
         {"embed", "add", "--name", "o", "--provider", "openai", "--model", "m", "--vertex-project", "p"}, 2,
         "--vertex-* flags only apply when --provider=vertex"},
        {"embed vertex needs both", {},
         {"embed", "add", "--name", "v", "--provider", "vertex", "--model", "m", "--vertex-project", "my-project"}, 2,
         "--provider=vertex requires both --vertex-project and --vertex-location"},
        {"embed vertex bad project", {},
         {"embed", "add", "--name", "v", "--provider", "vertex", "--model", "m", "--vertex-project", "P",
          "--vertex-location", "us-central1"},
         2,
         "invalid --vertex-project \"P\": must be a GCP project ID like my-project-123 (6-30 chars, starts with a "
         "letter, ends alphanumeric)"},
        {"embed vertex ok", {},
         {"embed", "add", "--name", "v", "--provider", "vertex", "--model", "m", "--vertex-project", "my-project",
          "--vertex-location", "us-central1"},
         0, ""},
        {"embed model required", {}, {"embed", "add", "--name", "o", "--provider", "openai"}, 1,
         "required flag(s) \"model\" not set"},
        {"embed duplicate", {}, {"embed", "add", "--name", "e1", "--provider", "ollama", "--model", "m"}, 2,
         "already have credential with name e1"},
        {"embed use", {}, {"embed", "use", "e1"}, 0, ""},
    };
    // Each case resets, so a case such as "embed use" or "nimb add" cannot affect the duplicate
    // checks that follow.
    for (const auto& c : cases) {
        reset();
        for (const auto& [path, text] : c.files) writeFile(path, text);
        Outcome r = run(c.args);
        // On a wrong code the case name and the actual message are printed to make the failing row
        // obvious.
        EXPECT_EQ(r.code(), c.code) << c.name << ": " << (r.err ? r.err.Message() : "");
        // Messages are compared in full, so any wording change in a command breaks the matching
        // row.
        if (c.code != 0 && !c.message.empty()) {
            EXPECT_EQ(r.err ? r.err.Message() : "", c.message) << c.name;
        }
        // args[1] is the verb, e.g. "add" in {"nimb-client", "add", ...}; successful commands
        // other than list must print nothing to stdout.
        if (c.code == 0 && c.args[1] != "list") {
            EXPECT_EQ(r.out, "") << c.name;
        }
    }
}

// --name work wins over the file's CLIENT_NAME=other, the file still supplies id and secret, the
// unknown JUNK key is ignored, and the first nimb client added becomes the default.
TEST_F(CredentialCmdTest, FlagWinsOverEnvFileAndDefaultsApply) {
    writeFile("/w/n.env", "CLIENT_ID=cid\nCLIENT_SECRET=s3cret-value\nCLIENT_NAME=other\nJUNK=1\n");
    ASSERT_FALSE(run({"nimb-client", "add", "--name", "work", "--env", "/w/n.env"}).err);
    auto n = cfg->Credentials->Nimb->Get("work");
    ASSERT_TRUE(n.ok());
    EXPECT_EQ((*n)->ClientId, "cid");
    EXPECT_EQ((*n)->ClientSecret, "s3cret-value");
    EXPECT_FALSE(cfg->Credentials->Nimb->Get("other").ok());
    EXPECT_EQ(cfg->Credentials->Nimb->DefaultCredential, "work");

    // No database anywhere: the default; the file's database when it has one.
    ASSERT_FALSE(run({"dbms", "add", "--name", "a", "--username", "u", "--password", "pw-a-123", "--uri", "vorn://h"}).err);
    EXPECT_EQ(dbms("a")->DatabaseName, "vyrna");
    writeFile("/w/d.env", "VYRNA_URI=vorn://h\nVYRNA_USERNAME=u\nVYRNA_PASSWORD=pw-b-123\nVYRNA_DATABASE=movies\nNIMB_INSTANCENAME=b\n");
    ASSERT_FALSE(run({"dbms", "add", "--env", "/w/d.env"}).err);
    EXPECT_EQ(dbms("b")->DatabaseName, "movies");
    EXPECT_EQ(dbms("b")->Password, "pw-b-123");
    // local was seeded first, so adding a and b leaves it the default.
    EXPECT_EQ(cfg->Credentials->Dbms->DefaultCredential, "local");  // the first stays the default

    ASSERT_FALSE(run({"dbms", "add", "--name", "c", "--username", "u", "--password", "pw-c-123", "--uri", "vorn://h",
                      "--embed-credential", "e1"})
                     .err);
    // --embed-credential on add stores the link in the same command.
    EXPECT_EQ(dbms("c")->EmbedCredential, "e1");
}

// Each failing command must leave the credentials file byte-for-byte as it was, including the
// seeded link.
TEST_F(CredentialCmdTest, FailedCommandsChangeNothing) {
    const std::string before = credsFile();
    for (const std::vector<std::string>& args : {
             // Covers a bad embed name on set-embed, a remove without --yes and --force on a
             // non-terminal, an add with an unknown link, and an add with a wrongly cased
             // provider.
             std::vector<std::string>{"dbms", "set-embed", "local", "missing"},
             {"dbms", "remove", "local"},
             {"dbms", "add", "--name", "x", "--username", "u", "--password", "pw-123456", "--uri", "vorn://h",
              "--embed-credential", "nope"},
             {"embed", "add", "--name", "o", "--provider", "OpenAI", "--model", "m"},
         }) {
        // args[1] labels the failing case by its verb.
        EXPECT_TRUE(run(args).err) << args[1];
        EXPECT_EQ(credsFile(), before) << args[1];
    }
    EXPECT_EQ(dbms("local")->EmbedCredential, "e1");
}

TEST_F(CredentialCmdTest, SetEmbedAndRemove) {
    // With only the profile name, set-embed clears the link to an empty string.
    ASSERT_FALSE(run({"dbms", "set-embed", "local"}).err);
    EXPECT_EQ(dbms("local")->EmbedCredential, "");
    ASSERT_FALSE(run({"dbms", "set-embed", "local", "e1"}).err);
    EXPECT_EQ(dbms("local")->EmbedCredential, "e1");
    // Removing the embedding credential leaves the link in place.
    ASSERT_FALSE(run({"embed", "remove", "e1", "--yes", "--force"}).err);
    // Removing e1 leaves local pointing at a name that no longer exists.
    EXPECT_EQ(dbms("local")->EmbedCredential, "e1");
    ASSERT_FALSE(run({"dbms", "remove", "local", "--yes", "--force"}).err);
    EXPECT_EQ(dbms("local"), nullptr);
    // Removing the default profile leaves the default empty rather than choosing another.
    EXPECT_EQ(cfg->Credentials->Dbms->DefaultCredential, "");
}

// A terminal stdin makes remove prompt; the empty input stream answers with nothing, which
// cancels.
TEST_F(CredentialCmdTest, DeclinedPromptKeepsTheProfile) {
    common::confirm::stdinIsTerminal = [] { return true; };
    Outcome r = run({"dbms", "remove", "local"});  // empty input: no "y"
    // The cancellation is the confirm package's ErrCancelled, and the profile stays.
    EXPECT_TRUE(r.err.Is(common::confirm::ErrCancelled));
    EXPECT_NE(dbms("local"), nullptr);
}

// At a terminal, a missing password or client secret is read through readSecret; the counter shows
// exactly one read per command.
TEST_F(CredentialCmdTest, SecretsAreAskedForAtATerminal) {
    common::confirm::stdinIsTerminal = [] { return true; };
    int asked = 0;
    cc::readSecret = [&]() -> platform::Result<std::string> {
        ++asked;
        return std::string("typed-secret-1");
    };
    Outcome r = run({"dbms", "add", "--name", "t", "--username", "u", "--uri", "vorn://h"});
    ASSERT_FALSE(r.err) << r.err.Message();
    EXPECT_EQ(dbms("t")->Password, "typed-secret-1");
    // The prompt goes to stderr, followed by a newline after the typed value, and nothing else is
    // written there.
    EXPECT_EQ(r.err_, "Password: \n");
    r = run({"nimb-client", "add", "--name", "t", "--client-id", "id"});
    ASSERT_FALSE(r.err) << r.err.Message();
    EXPECT_EQ(r.err_, "Client secret: \n");
    EXPECT_EQ(asked, 2);
    // Nothing typed: the required error.
    cc::readSecret = []() -> platform::Result<std::string> { return platform::NewError("EOF"); };
    r = run({"dbms", "add", "--name", "t2", "--username", "u", "--uri", "vorn://h"});
    EXPECT_EQ(r.err.Message(), "--password is required (provide via --env as VYRNA_PASSWORD, or pass --password)");
}

// Seeds a secret in every credential kind, including a password inside a URI, and checks that no
// list in any of the three formats prints any of them.
TEST_F(CredentialCmdTest, ListsShowNoSecret) {
    ASSERT_FALSE(cfg->Credentials->Nimb->Add("n1", "client-id-1", "client-secret-1"));
    ASSERT_FALSE(cfg->Credentials->Dbms->Add("withpw", "u", "pw-other-1", "vyrna", "vorn://u:uri-secret-1@h:7687"));
    ASSERT_FALSE(cfg->Credentials->Embed->Add("vx", "vertex", "m", "", "", 0, "my-project", "us-central1"));
    // Includes the seeded secrets, so the seeded local profile and e1 are covered too.
    const std::vector<std::string> secrets = {"client-secret-1", "pw-local-secret", "pw-other-1", "uri-secret-1",
                                              "sk-embed-secret-1"};
    for (const std::string group : {"nimb-client", "dbms", "embed"}) {
        for (const std::string format : {"json", "table", "toon"}) {
            Outcome r = run({group, "list", "--format", format});
            ASSERT_FALSE(r.err) << group << format << r.err.Message();
            EXPECT_FALSE(r.out.empty());
            for (const auto& s : secrets) EXPECT_EQ(r.out.find(s), std::string::npos) << group << format << s;
        }
    }
    Outcome r = run({"dbms", "list", "--format", "json"});
    // The URI's password part is replaced by *** while user, host and port stay.
    EXPECT_NE(r.out.find("\"uri\": \"vorn://u:***@h:7687\""), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("\"embed_credential\": \"e1\""), std::string::npos) << r.out;
    // The JSON form carries the Vertex settings; the table keeps to its six columns.
    r = run({"embed", "list", "--format", "json"});
    EXPECT_NE(r.out.find("\"vertex_project\": \"my-project\""), std::string::npos) << r.out;
    r = run({"embed", "list", "--format", "table"});
    EXPECT_EQ(r.out.find("my-project"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("BASE_URL"), std::string::npos) << r.out;
}

// With the only embedding credential removed, JSON output is an empty array plus newline, not
// empty output.
TEST_F(CredentialCmdTest, EmptyEmbedListIsAnEmptyArray) {
    ASSERT_FALSE(cfg->Credentials->Embed->Remove("e1"));
    Outcome r = run({"embed", "list", "--format", "json"});
    ASSERT_FALSE(r.err);
    EXPECT_EQ(r.out, "[]\n");
}

// A usage error (exit 2, unknown profile) still prints the command's usage text on stdout or
// stderr.
TEST_F(CredentialCmdTest, FailuresKeepTheUsageText) {
    Outcome r = run({"dbms", "use", "nope"});
    EXPECT_EQ(r.code(), 2);
    EXPECT_NE((r.out + r.err_).find("Usage:"), std::string::npos) << r.out << r.err_;
}

// Walks the group's two levels of subcommands and checks that each known leaf carries the write
// annotation exactly when it changes the store, and has an example.
TEST_F(CredentialCmdTest, WritingCommandsCarryTheAnnotation) {
    auto group = NewCredentialCmd(cfg);
    const std::map<std::string, bool> want = {
        {"nimb-client add", true}, {"nimb-client list", false}, {"nimb-client remove", true},
        {"nimb-client use", true}, {"dbms add", true},          {"dbms list", false},
        {"dbms remove", true},     {"dbms use", true},          {"dbms set-embed", true},
        {"embed add", true},       {"embed list", false},       {"embed remove", true},
        {"embed use", true},
    };
    size_t seen = 0;
    for (auto* sub : group->Commands()) {
        for (auto* leaf : sub->Commands()) {
            const std::string path = sub->Name() + " " + leaf->Name();
            auto it = want.find(path);
            // Leaves not in the map, such as help, are skipped.
            if (it == want.end()) continue;  // help
            ++seen;
            EXPECT_EQ(common::flags::IsWriteCommand(*leaf), it->second) << path;
            EXPECT_FALSE(leaf->Example.empty()) << path;
        }
    }
    // Seeing as many leaves as the map has entries proves none of the expected commands is absent.
    EXPECT_EQ(seen, want.size());
}

}  // namespace
