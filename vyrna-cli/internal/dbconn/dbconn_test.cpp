#include "vyrna-cli/internal/dbconn/dbconn.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <pty.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <iostream>
#include <map>
#include <sstream>

#include "common/clicfg/credentials/fakekeyring_test.h"
#include "common/clicfg/testenv_test.h"
#include "common/clierr/clierr.h"
#include "common/debug/debug.h"
#include "common/redact/redact.h"
#include "platform/cli/command.h"
#include "vyrna-cli/internal/desktopclient/client.h"

namespace vyrnacli::internal::dbconn {
namespace {

namespace fs = platform::fs;
using namespace common::clicfg;
using namespace common::clicfg::testing;

template <class T>
struct Swap {
    T& slot;
    T saved;
    template <class U>
    Swap(T& s, U&& v) : slot(s), saved(std::move(s)) {
        slot = std::forward<U>(v);
    }
    ~Swap() { slot = std::move(saved); }
};
template <class T, class U>
Swap(T&, U&&) -> Swap<T>;

int codeOf(const platform::Error& e) {
    if (!e) return 0;
    auto* c = common::clierr::AsCLIError(e);
    return c ? c->Code : 1;
}

struct Outcome {
    platform::Result<Conn> conn = platform::NewError("not run");
    std::string err;
    const Conn* operator->() const { return &*conn; }
};

// A query-like command with the connection flags over an in-memory configuration.
struct ResolveConnTest : ::testing::Test {
    FakeEnv env;
    ScopedConfigPrefix prefix{kRoot};
    ScopedKeyring keyring;
    fs::FsPtr mem = fs::NewMemFs();
    ConfigPtr cfg;
    Swap<decltype(workingDirFn)> wd{workingDirFn, [] { return platform::Result<std::string>(std::string("/w/p")); }};
    Swap<decltype(StdinIsTTY)> tty{StdinIsTTY, [] { return false; }};

    void SetUp() override {
        mem = fs::NewMemFs();
        env.vars.clear();
        cfg = NewConfig(mem, "1.2.3");
        ASSERT_FALSE(mem->MkdirAll("/w/p/.git", 0755));
    }
    void acceptEnv() { ASSERT_FALSE(cfg->Global->Set("accept-env-vars", "true")); }
    void profile(const std::string& name, const std::string& uri, const std::string& db) {
        ASSERT_FALSE(cfg->Credentials->Dbms->Add(name, "puser", "ppass", db, uri));
    }
    void file(const std::string& path, const std::string& text) { ASSERT_FALSE(mem->WriteFile(path, text, 0600)); }

    Outcome run(std::vector<std::string> args, bool skipDatabase = false) {
        platform::cli::Command cmd("query");
        cmd.SilenceErrors = cmd.SilenceUsage = true;
        auto& f = cmd.PersistentFlags();
        f.String("uri", "", "");
        f.StringP("username", "u", "", "");
        f.StringP("password", "p", "", "");
        f.StringP("database", "d", "", "");
        f.String("env", "", "");
        f.StringP("credential", "c", "", "");
        f.Bool("debug", false, "");
        Outcome o;
        cmd.RunE = [&](platform::cli::Command& c, const platform::cli::Args&) {
            o.conn = ResolveConn(c, *cfg, skipDatabase);
            return platform::Error();
        };
        std::ostringstream out, err;
        cmd.SetOut(out);
        cmd.SetErr(err);
        cmd.SetArgs(args);
        EXPECT_FALSE(cmd.Execute());
        o.err = err.str();
        return o;
    }
};

TEST_F(ResolveConnTest, Precedence) {
    struct Case {
        std::string name;
        std::vector<std::string> args;
        std::map<std::string, std::string> environ;
        bool accept = false;
        std::string dotenv;  // written to /w/p/.env
        bool withProfile = false;
        bool skipDatabase = false;
        std::string uri, user, password, database;
        std::string message;  // expected error, if any
        int code = 0;
    };
    const std::string partial =
        "partial connection params: when any of --uri, --username, or --password is provided, all three (--uri, "
        "--username, --password) are required";
    const Case cases[] = {
        {"nothing at all", {}, {}, false, "", false, false, "vyrna://localhost:7687", "vyrna", "", ""},
        {"uri flag alone", {"--uri", "vorn://localhost:1"}, {}, false, "", false, false, "vorn://localhost:1", "vyrna", "", ""},
        {"uri flag with a default profile", {"--uri", "vorn://h:1"}, {}, false, "", true, false, "", "", "", "",
         partial, 1},
        {"all three flags beat the profile",
         {"--uri", "vorn://localhost:2", "-u", "a", "-p", "b"}, {}, false, "", true, false, "vorn://localhost:2", "a",
         "b", ""},
        {"profile, database flag overrides", {"-d", "movies"}, {}, false, "", true, false, "vorn://localhost:9",
         "puser", "ppass", "movies"},
        {"profile database when none given", {}, {}, false, "", true, false, "vorn://localhost:9", "puser", "ppass",
         "pdb"},
        {"ungated environment ignored",
         {},
         {{"VYRNA_URI", "vorn://envhost:1"}, {"VYRNA_USERNAME", "eu"}, {"VYRNA_PASSWORD", "ep"}},
         false,
         "",
         false,
         false,
         "vyrna://localhost:7687",
         "vyrna",
         "",
         ""},
        {".env used without the gate", {}, {}, false, "VYRNA_URI=vorn://localhost:3\nVYRNA_USERNAME=fu\nVYRNA_PASSWORD=fp\nVYRNA_DATABASE=fdb\n",
         true, false, "vorn://localhost:3", "fu", "fp", "fdb"},
        {"gated environment beats .env",
         {},
         {{"VYRNA_URI", "vorn://localhost:4"}, {"VYRNA_USERNAME", "eu"}, {"VYRNA_PASSWORD", "ep"}},
         true,
         "VYRNA_URI=vorn://localhost:3\nVYRNA_USERNAME=fu\nVYRNA_PASSWORD=fp\n",
         false,
         false,
         "vorn://localhost:4",
         "eu",
         "ep",
         ""},
        {"environment uri with user and password flags",
         {"-u", "a", "-p", "b"},
         {{"VYRNA_URI", "vorn://localhost:5"}},
         true,
         "",
         true,
         false,
         "vorn://localhost:5",
         "a",
         "b",
         ""},
        {"environment uri alone is incomplete",
         {},
         {{"VYRNA_URI", "vorn://localhost:5"}},
         true,
         "",
         false,
         false,
         "",
         "",
         "",
         "",
         "incomplete credential environment: VYRNA_URI, VYRNA_USERNAME, VYRNA_PASSWORD must be set when VYRNA_URI is "
         "provided (missing: VYRNA_USERNAME, VYRNA_PASSWORD)",
         2},
        {"empty flag counts as given",
         {"--uri", "vorn://localhost:6", "-u", "", "-p", "x"},
         {{"VYRNA_USERNAME", "eu"}},
         true,
         "",
         false,
         false,
         "",
         "",
         "",
         "",
         "incomplete credential environment: VYRNA_URI, VYRNA_USERNAME, VYRNA_PASSWORD must be set when "
         "VYRNA_USERNAME is provided (missing: VYRNA_USERNAME)",
         2},
        {"skipDatabase ignores every database source",
         {"-d", "x"},
         {{"VYRNA_DATABASE", "y"}},
         true,
         "VYRNA_DATABASE=z\n",
         true,
         true,
         "vorn://localhost:9",
         "puser",
         "ppass",
         ""},
        {"credential keeps its database under skipDatabase", {"-c", "p1", "-d", "x"}, {}, false, "", true, true,
         "vorn://localhost:9", "puser", "ppass", "pdb"},
        {"credential with database override", {"-c", "p1", "-d", "x"}, {}, false, "", true, false,
         "vorn://localhost:9", "puser", "ppass", "x"},
        {"credential with gated database", {"-c", "p1"}, {{"VYRNA_DATABASE", "envdb"}}, true, "VYRNA_DATABASE=no\n",
         true, false, "vorn://localhost:9", "puser", "ppass", "envdb"},
        {"credential with password", {"-c", "p1", "-p", "x"}, {}, false, "", true, false, "", "", "", "",
         "--credential cannot be used together with --password; use one or the other", 1},
        {"credential with uri and password", {"-c", "p1", "--password", "x", "--uri", "y"}, {}, false, "", true, false,
         "", "", "", "", "--credential cannot be used together with --uri, --password; use one or the other", 1},
        {"credential missing", {"-c", "nope"}, {}, false, "", true, false, "", "", "", "",
         "no persisted credential \"nope\". Run 'vyrna-cli credential dbms add' to register a connection, or use "
         "'--credential desktop' / '--credential desktop-connection:<uuid>' for a running Vyrna Desktop 2 DBMS or "
         "saved Vyrna Desktop 2 connection.",
         1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        SetUp();
        env.vars = c.environ;
        if (c.accept) acceptEnv();
        if (!c.dotenv.empty()) file("/w/p/.env", c.dotenv);
        if (c.withProfile) profile("p1", "vorn://localhost:9", "pdb");
        Outcome o = run(c.args, c.skipDatabase);
        if (!c.message.empty()) {
            ASSERT_FALSE(o.conn.ok());
            EXPECT_EQ(o.conn.error().Message(), c.message);
            EXPECT_EQ(codeOf(o.conn.error()), c.code);
            if (c.code == 1) {
                auto* ce = common::clierr::AsCLIError(o.conn.error());
                // The missing profile is a fatal CLIError; the other code-1 failures are plain errors.
                EXPECT_EQ(ce != nullptr, c.name == "credential missing");
            }
            continue;
        }
        ASSERT_TRUE(o.conn.ok()) << o.conn.error().Message();
        EXPECT_EQ(o.conn->URI, c.uri);
        EXPECT_EQ(o.conn->Username, c.user);
        EXPECT_EQ(o.conn->Password, c.password);
        EXPECT_EQ(o.conn->Database, c.database);
        EXPECT_EQ(o.conn->UserAgent, "vyrna-cli/v1.2.3");
        EXPECT_EQ(o.err, "");
    }
}

TEST_F(ResolveConnTest, EnvFileDiscoveryAndExplicitPath) {
    file("/w/.env", "VYRNA_URI=vorn://localhost:7\nVYRNA_USERNAME=u\nVYRNA_PASSWORD=p\n");
    // /w/p holds .git, so the walk stops there: nothing is found above it.
    EXPECT_EQ(run({})->URI, "vyrna://localhost:7687");
    ASSERT_FALSE(mem->RemoveAll("/w/p/.git"));
    Outcome above = run({});
    ASSERT_TRUE(above.conn.ok());
    EXPECT_EQ(above.conn->URI, "vorn://localhost:7");
    EXPECT_EQ(above.err, "info: loading .env from /w/.env\n");

    file("/w/p/.env", "garbage line\nVYRNA_URI=vorn://localhost:8\n'unclosed\nVYRNA_USERNAME=u2\nVYRNA_PASSWORD=p2\n");
    Outcome here = run({});
    ASSERT_TRUE(here.conn.ok()) << here.conn.error().Message();
    EXPECT_EQ(here.conn->URI, "vorn://localhost:8");  // lines it cannot read are skipped
    EXPECT_EQ(here.conn->Username, "u2");
    EXPECT_EQ(here.err, "");

    Outcome missing = run({"--env", "/nowhere/.env"});
    ASSERT_FALSE(missing.conn.ok());
    EXPECT_EQ(missing.conn.error().Message().rfind("cannot read env file \"/nowhere/.env\": ", 0), 0u)
        << missing.conn.error().Message();

    Swap nowd(workingDirFn, [] { return platform::Result<std::string>(platform::NewError("gone")); });
    EXPECT_EQ(run({}).conn.error().Message(), "cannot determine current directory: gone");
}

TEST_F(ResolveConnTest, DebugAndUserAgent) {
    const char* old = std::getenv("VYRNA_DEBUG");
    setenv("VYRNA_DEBUG", "1", 1);
    EXPECT_TRUE(run({})->Debug);  // read directly, gate off
    EXPECT_FALSE(run({"--debug=false"})->Debug);
    unsetenv("VYRNA_DEBUG");
    EXPECT_FALSE(run({})->Debug);
    EXPECT_TRUE(run({"--debug"})->Debug);
    if (old) setenv("VYRNA_DEBUG", old, 1);
    cfg->Version = "";
    EXPECT_EQ(run({})->UserAgent, "vyrna-cli/vdev");
    cfg->Version = "v2";
    EXPECT_EQ(run({})->UserAgent, "vyrna-cli/vv2");
}

TEST_F(ResolveConnTest, URIRewriteNotes) {
    Outcome o = run({"--uri", "http://u:secret@db.example.com:7474/browser?x=1#frag", "-u", "a", "-p", "b"});
    ASSERT_TRUE(o.conn.ok());
    EXPECT_EQ(o.conn->URI, "vyrna://u:secret@db.example.com:7687");
    EXPECT_EQ(o.err,
              "info: rewrote URI 'http://u:xxxxx@db.example.com:7474/browser?x=1#frag' to "
              "'vyrna://u:xxxxx@db.example.com:7687' (the command speaks Vorn; pass --uri vyrna://... or "
              "vyrna+s://... to silence)\n"
              "warning: connecting to 'vyrna://u:xxxxx@db.example.com:7687' over cleartext (use vyrna+s:// for "
              "verified TLS or vyrna+ssc:// for self-signed)\n");
}

TEST(NormalizeURI, Table) {
    struct Case {
        std::string in, out;
        bool rewritten;
        std::string display, warning;
    };
    const Case cases[] = {
        {"http://remote:7474/browser/?q=1#f", "vyrna://remote:7687", true, "http://remote:7474/browser/?q=1#f",
         "warning: connecting to 'vyrna://remote:7687' over cleartext (use vyrna+s:// for verified TLS or "
         "vyrna+ssc:// for self-signed)"},
        {"https://remote:7473/x", "vyrna+s://remote:7687", true, "https://remote:7473/x", ""},
        {"http://[::1]:7474", "vyrna://[::1]:7687", true, "http://[::1]:7474", ""},
        {"HTTP://localhost", "vyrna://localhost:7687", true, "http://localhost", ""},
        {"VORN://remote:7687", "VORN://remote:7687", false, "",
         "warning: connecting to 'vorn://remote:7687' over cleartext (use vorn+s:// for verified TLS or vorn+ssc:// "
         "for self-signed)"},
        {"vyrna://u:pw@10.0.0.5", "vyrna://u:pw@10.0.0.5", false, "",
         "warning: connecting to 'vyrna://u:xxxxx@10.0.0.5' over cleartext (use vyrna+s:// for verified TLS or "
         "vyrna+ssc:// for self-signed)"},
        {"vorn://localhost.:7687", "vorn://localhost.:7687", false, "", ""},
        {"vorn://127.8.9.10", "vorn://127.8.9.10", false, "", ""},
        {"vorn+s://remote", "vorn+s://remote", false, "", ""},
        {"vorn+unix:///tmp/s.sock", "vorn+unix:///tmp/s.sock", false, "", ""},
        {"vorn://host:bad", "vorn://host:bad", false, "", ""},  // no URL: unchanged, no warning
        {"::nonsense", "::nonsense", false, "", ""},
        {"vorn://[::1", "vorn://[::1", false, "", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.in);
        auto n = NormalizeURI(c.in);
        EXPECT_EQ(n.URI, c.out);
        EXPECT_EQ(n.Rewritten, c.rewritten);
        EXPECT_EQ(n.Display, c.display);
        EXPECT_EQ(n.Warning, c.warning);
    }
}

TEST(IsLoopbackHost, Table) {
    const std::pair<const char*, bool> cases[] = {
        {"127.0.0.1", true}, {"127.255.0.9", true}, {"::1", true},        {"LOCALHOST", true},
        {"localhost.", true}, {"localhost..", false}, {"10.0.0.1", false}, {"::ffff:127.0.0.1", true},
        {"example.com", false}, {"", false},
    };
    for (const auto& [host, want] : cases) EXPECT_EQ(isLoopbackHost(host), want) << host;
}

TEST(Overlay, LastNonEmpty) {
    EXPECT_EQ(Overlay({}), "");
    EXPECT_EQ(Overlay({"a", "", "b", ""}), "b");
    EXPECT_EQ(Overlay({"", ""}), "");
}

// ---- Desktop forms

TEST_F(ResolveConnTest, DesktopForms) {
    desktopclient::Credentials creds{"dsk", "dpw"};
    std::string seenID;
    int contacts = 0;
    Swap active(resolveDesktopActiveDbmsCredentialFn,
                [&](const platform::Context&, fs::FileSystem&) -> platform::Result<DesktopMatchPtr> {
                    ++contacts;
                    auto m = std::make_shared<DesktopMatch>();
                    m->Dbms = desktopclient::DbmsInfo{};
                    m->Dbms->ID = "d1";
                    m->Dbms->Name = "Movies";
                    m->Creds = creds;
                    return DesktopMatchPtr(m);
                });
    Swap byID(resolveDesktopConnectionCredentialFn,
              [&](const platform::Context& ctx, fs::FileSystem& f, const std::string& id)
                  -> platform::Result<DesktopMatchPtr> {
                  seenID = id;
                  return resolveDesktopConnectionCredential(ctx, f, id);
              });

    Outcome o = run({"-c", "desktop", "-d", "movies"});
    ASSERT_TRUE(o.conn.ok()) << o.conn.error().Message();
    EXPECT_EQ(o.conn->URI, "vyrna://localhost:7687");  // no connectionUri
    EXPECT_EQ(o.conn->Username, "dsk");
    EXPECT_EQ(o.conn->Password, "dpw");
    EXPECT_EQ(o.conn->Database, "movies");
    EXPECT_EQ(contacts, 1);

    for (std::string id : {"", "not-a-uuid"}) {
        Outcome bad = run({"-c", "desktop-connection:" + id});
        EXPECT_EQ(seenID, id);
        ASSERT_FALSE(bad.conn.ok());
        EXPECT_EQ(codeOf(bad.conn.error()), 2);
        EXPECT_EQ(bad.conn.error().Message(), "--credential desktop-connection:<id> requires a UUID; got \"" + id +
                                                  "\". Run 'vyrna-cli desktop list' to see connection ids.");
    }
}

TEST_F(ResolveConnTest, DesktopMatchWithoutCredentials) {
    auto m = std::make_shared<DesktopMatch>();
    m->Connection = desktopclient::Connection{};
    m->Connection->ID = "c-1";
    m->Connection->Name = "Saved";
    m->Connection->ConnectionURI = "vorn://remote:7687";

    platform::cli::Command cmd("query");
    std::ostringstream err;
    cmd.SetErr(err);
    auto none = finishDesktopMatch(cmd, *cfg, m);
    ASSERT_FALSE(none.ok());
    EXPECT_EQ(codeOf(none.error()), 1);
    EXPECT_EQ(none.error().Message(),
              "Vyrna Desktop 2 has no stored credentials for \"Saved\" (c-1). Pass --password (and optionally "
              "--username) explicitly, or run 'credential dbms add' to register a connection, or open Desktop and use "
              "'Reset password' on this resource.");

    Swap onTerminal(StdinIsTTY, [] { return true; });
    Swap typed(PasswordReader, [] { return platform::Result<std::string>(std::string("typed")); });
    auto prompted = finishDesktopMatch(cmd, *cfg, m);
    ASSERT_TRUE(prompted.ok());
    EXPECT_EQ(prompted->URI, "vorn://remote:7687");  // as Desktop gives it: no rewrite, no warning
    EXPECT_EQ(prompted->Username, "vyrna");
    EXPECT_EQ(prompted->Password, "typed");
    EXPECT_EQ(err.str(), "Password: \n");

    auto nil = finishDesktopMatch(cmd, *cfg, nullptr);
    EXPECT_EQ(nil.error().Message(), "internal: desktop resolver returned nil match without error");
}

// Passwords that Desktop hands over, or that are typed for a Desktop match, are masked from then on.
TEST_F(ResolveConnTest, DesktopPasswordsAreMasked) {
    struct Case {
        std::optional<desktopclient::Credentials> creds;
        std::string password;
    };
    const std::vector<Case> cases = {
        {desktopclient::Credentials{"dsk", "Zq8v1Rw3xQ"}, "Zq8v1Rw3xQ"},
        {std::nullopt, "Kp2x7Ln4yJ"},
    };
    for (const auto& c : cases) {
        auto m = std::make_shared<DesktopMatch>();
        m->Dbms = desktopclient::DbmsInfo{};
        m->Dbms->ID = "d9";
        m->Creds = c.creds;
        EXPECT_EQ(common::debug::Scrub("auth with " + c.password), "auth with " + c.password);
        Swap onTerminal(StdinIsTTY, [] { return true; });
        const std::string typed = c.password;
        Swap reader(PasswordReader, [&] { return platform::Result<std::string>(typed); });
        platform::cli::Command cmd("query");
        std::ostringstream err;
        cmd.SetErr(err);
        auto conn = finishDesktopMatch(cmd, *cfg, m);
        ASSERT_TRUE(conn.ok()) << conn.error().Message();
        EXPECT_EQ(conn->Password, c.password);
        EXPECT_EQ(common::debug::Scrub("auth with " + c.password), "auth with ***") << c.password;
        EXPECT_EQ(common::redact::RedactText("Error: " + c.password), "Error: ***") << c.password;
    }
}

// ---- password prompt

TEST(PromptPassword, WithoutTerminal) {
    Swap tty(StdinIsTTY, [] { return false; });
    platform::cli::Command cmd("query");
    for (bool accept : {true, false}) {
        auto r = PromptPassword(cmd, accept);
        ASSERT_FALSE(r.ok());
        EXPECT_EQ(codeOf(r.error()), 2);
        EXPECT_EQ(r.error().Message(), PasswordRequiredMessage(accept));
    }
    EXPECT_EQ(PasswordRequiredMessage(true),
              "password is required: set --password, VYRNA_PASSWORD, or add it to a .env file");
    EXPECT_EQ(PasswordRequiredMessage(false),
              "password is required: set --password or add it to a .env file (or enable accept-env-vars to read "
              "VYRNA_PASSWORD)");
}

TEST(PromptPassword, ReadFailure) {
    Swap tty(StdinIsTTY, [] { return true; });
    Swap reader(PasswordReader, [] { return platform::Result<std::string>(platform::NewError("EOF")); });
    platform::cli::Command cmd("query");
    std::ostringstream err;
    cmd.SetErr(err);
    auto r = PromptPassword(cmd, false);
    EXPECT_EQ(r.error().Message(), "read password: EOF");
    EXPECT_EQ(err.str(), "Password: \n");
}

// The default terminal test and no-echo reader through a real pseudo-terminal.
TEST(PromptPassword, RealTerminalHidesTheTypedText) {
    int master = -1;
    pid_t pid = forkpty(&master, nullptr, nullptr, nullptr);
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        platform::cli::Command cmd("query");
        cmd.SetErr(std::cerr);
        auto r = PromptPassword(cmd, false);
        std::cout << "RESULT:" << (r.ok() ? "[" + *r + "]" : r.error().Message()) << "\n" << std::flush;
        _exit(0);
    }
    std::string transcript;
    bool typed = false;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (std::chrono::steady_clock::now() < deadline) {
        pollfd p{master, POLLIN, 0};
        if (poll(&p, 1, 50) > 0) {
            char buf[512];
            ssize_t n = read(master, buf, sizeof buf);
            if (n <= 0) break;
            transcript.append(buf, static_cast<size_t>(n));
        }
        termios t{};
        // Type only once the reader has switched echo off (the prompt is written before that).
        if (!typed && transcript.find("Password: ") != std::string::npos && tcgetattr(master, &t) == 0 &&
            !(t.c_lflag & ECHO)) {
            (void)!write(master, "s3cr3t-pw\n", 10);
            typed = true;
        }
        size_t r = transcript.find("RESULT:");
        if (r != std::string::npos && transcript.find('\n', r) != std::string::npos) break;
    }
    close(master);
    int status = 0;
    waitpid(pid, &status, 0);
    EXPECT_NE(transcript.find("RESULT:[s3cr3t-pw]"), std::string::npos) << transcript;
    // Echo was off: the typed text appears only in the child's own result line.
    EXPECT_EQ(transcript.find("s3cr3t-pw"), transcript.find("RESULT:[s3cr3t-pw]") + 8) << transcript;
}

}  // namespace
}  // namespace vyrnacli::internal::dbconn
