/*
 * Tests the write guard, --wait, --format and --credential by running small command trees.
 * GuardEnv pins the agent and terminal tests for each case. Tree wires the root's flags and
 * composed hook above a child whose run records success. The configuration fixture supplies an
 * in-memory configuration with a fake environment and keyring, so format binding and stored
 * credentials can be observed.
 */
#include "common/flags/flags.h"

#include <sstream>

#include <gtest/gtest.h>

#include "common/clicfg/clicfg.h"
#include "common/clicfg/credentials/fakekeyring_test.h"
#include "common/clicfg/testenv_test.h"
#include "common/clierr/clierr.h"

namespace common::flags {
namespace {

using platform::Error;
using platform::cli::Command;

// Saves both process-wide detection functions and installs fixed answers. The destructor restores
// the saved functions, which also undoes ForceNonInteractive.
struct GuardEnv {
    decltype(detectAgent) savedAgent = detectAgent;
    decltype(stdoutIsTerminal) savedTTY = stdoutIsTerminal;
    GuardEnv(bool agent, bool tty) {
        detectAgent = [agent] { return agent; };
        stdoutIsTerminal = [tty] { return tty; };
    }
    ~GuardEnv() {
        detectAgent = savedAgent;
        stdoutIsTerminal = savedTTY;
    }
};

// root (--format, --rw, the root hook) with one child "thing" whose write annotation is given.
struct Tree {
    clicfg::ConfigPtr cfg;
    std::unique_ptr<Command> root = std::make_unique<Command>("vyrna-cli");
    Command* child = nullptr;
    bool ran = false;
    std::ostringstream out, err;
    Tree(const std::string& writeValue, clicfg::ConfigPtr c = nullptr) : cfg(std::move(c)) {
        // SilenceErrors stops the root from printing returned errors; usage silencing is left to
        // the hooks under test.
        root->SilenceErrors = true;
        RegisterOutputFlag(*root, cfg);
        RegisterRwFlag(*root);
        root->PersistentPreRunE = ComposeRootPersistentPreRunE(cfg);
        auto t = std::make_unique<Command>("thing");
        // An empty value adds no annotation at all, which differs from a value other than true.
        if (!writeValue.empty()) t->Annotations["write"] = writeValue;
        t->RunE = [this](Command&, const platform::cli::Args&) {
            ran = true;
            return Error();
        };
        child = t.get();
        root->AddCommand(std::move(t));
        root->SetOut(out);
        root->SetErr(err);
    }
    // Puts the child's name first, so every run targets thing.
    Error run(std::vector<std::string> args) {
        args.insert(args.begin(), "thing");
        root->SetArgs(args);
        return root->Execute();
    }
};

TEST(WriteGuard, Decisions) {
    const std::string refusal = "this command writes; pass --rw to allow it";
    // The cases cover the guard's three inputs (whether --rw is on, agent detection and the
    // terminal test) plus annotations that are not exactly true.
    struct Case {
        std::string name, annotation;
        std::vector<std::string> args;
        bool agent, tty, wantRun;
    } cases[] = {
        {"terminal, no agent", "true", {}, false, true, true},
        {"--rw=false at a terminal still runs", "true", {"--rw=false"}, false, true, true},
        {"output redirected", "true", {}, false, false, false},
        {"output redirected with --rw", "true", {"--rw"}, false, false, true},
        {"agent at a terminal", "true", {}, true, true, false},
        {"agent with --rw", "true", {"--rw"}, true, true, true},
        {"annotation True is not guarded", "True", {}, true, false, true},
        {"annotation yes is not guarded", "yes", {}, true, false, true},
        {"no annotation", "", {}, true, false, true},
    };
    for (const auto& c : cases) {
        GuardEnv g(c.agent, c.tty);
        Tree t(c.annotation);
        Error e = t.run(c.args);
        EXPECT_EQ(t.ran, c.wantRun) << c.name;
        if (c.wantRun) {
            EXPECT_FALSE(e) << c.name << ": " << e.Message();
            continue;
        }
        auto* ce = clierr::AsCLIError(e);
        ASSERT_NE(ce, nullptr) << c.name;
        EXPECT_EQ(ce->Code, clierr::kUsage);
        EXPECT_EQ(ce->Message, refusal);
        // The refusal must silence usage on the invoked child, not just the root, and nothing may
        // reach standard output.
        EXPECT_TRUE(t.child->SilenceUsage) << c.name;
        EXPECT_EQ(t.out.str(), "") << c.name << ": no usage text";
    }
}

TEST(WriteGuard, IsWriteCommandOnlyOnTheCommandItself) {
    Command parent("group");
    parent.Annotations["write"] = "true";
    auto child = std::make_unique<Command>("leaf");
    Command* leaf = child.get();
    parent.AddCommand(std::move(child));
    EXPECT_TRUE(IsWriteCommand(parent));
    EXPECT_FALSE(IsWriteCommand(*leaf));
}

TEST(WriteGuard, ForceNonInteractive) {
    GuardEnv g(false, true);
    Tree t("true");
    // Called after GuardEnv is set up, so the guard's destructor restores the terminal test that
    // ForceNonInteractive replaced.
    ForceNonInteractive();
    Error e = t.run({});
    EXPECT_FALSE(t.ran);
    EXPECT_EQ(e.Message(), "this command writes; pass --rw to allow it");
    // --rw still passes once the terminal test is forced off.
    EXPECT_FALSE(t.run({"--rw"}));
}

TEST(SharedFlags, WaitIsLocal) {
    Command group("admin");
    auto c = std::make_unique<Command>("create");
    Command* create = c.get();
    group.AddCommand(std::move(c));
    bool wait = false;
    RegisterWait(*create, &wait, "Wait until done");
    ASSERT_FALSE(create->ParseFlags({"--wait"}));
    EXPECT_TRUE(wait);
    // RegisterWait uses local flags, so the parent has no wait flag.
    EXPECT_EQ(group.Flag("wait"), nullptr);
}

struct ConfigFixture : ::testing::Test {
    clicfg::testing::FakeEnv env;
    clicfg::ScopedConfigPrefix prefix{clicfg::testing::kRoot};
    clicfg::testing::ScopedKeyring keyring;
    // The shared config serves tests that do not bind formats; CheckAndBind builds its own for
    // each case.
    clicfg::ConfigPtr cfg = clicfg::NewConfig(platform::fs::NewMemFs(), "dev");
};

using FormatFlag = ConfigFixture;

TEST_F(FormatFlag, CheckAndBind) {
    // A typed empty format is valid and bound as empty. A value in the wrong case or an unknown
    // one fails before binding, leaving default.
    struct Case {
        std::vector<std::string> args;
        std::string wantErr, wantFormat;
    } cases[] = {
        {{}, "", "default"},
        {{"--format", "toon"}, "", "toon"},
        {{"--format=table"}, "", "table"},
        {{"--format", ""}, "", ""},
        {{"--format", "JSON"}, "invalid format value specified: JSON", "default"},
        {{"--format", "yaml"}, "invalid format value specified: yaml", "default"},
    };
    for (const auto& c : cases) {
        // A fresh configuration for each case keeps an earlier case's binding from deciding the
        // next format.
        auto fresh = clicfg::NewConfig(platform::fs::NewMemFs(), "dev");
        GuardEnv g(false, false);
        Tree t("", fresh);
        Error e = t.run(c.args);
        EXPECT_EQ(e.Message(), c.wantErr);
        EXPECT_EQ(t.ran, c.wantErr.empty());
        EXPECT_EQ(fresh->Global->Format(), c.wantFormat) << c.wantErr;
        if (e) {
            EXPECT_EQ(clierr::AsCLIError(e)->Code, clierr::kUsage);
            EXPECT_EQ(t.out.str(), "") << "no usage text";
        }
    }
}

TEST_F(FormatFlag, HelpText) {
    Command c("query");
    RegisterOutputFlag(c, cfg);
    EXPECT_EQ(c.PersistentFlags().Lookup("format")->Usage,
              "Format to print console output in, from a choice of [default, json, table, toon]. (agents: prefer toon)");
}

using CredentialFlag = ConfigFixture;

TEST_F(CredentialFlag, SelectsStoredClient) {
    // A stored client named work is the only credential, so home and the empty name are not found.
    cfg->Credentials->SetStorageMode("insecure");
    ASSERT_FALSE(cfg->Credentials->Nimb->Add("work", "id-1", "secret-1"));
    struct Case {
        std::vector<std::string> args;
        bool priorFails;
        std::string wantErr, wantActive;
    } cases[] = {
        {{"--credential", "work"}, false, "", "work"},
        {{"-c", "work"}, false, "", "work"},
        {{}, false, "", ""},
        {{"--credential", "home"}, false,
         "credential \"home\" not found, run `vyrna-cli credential nimb-client list` to see available credentials", ""},
        {{"--credential="}, false,
         "credential \"\" not found, run `vyrna-cli credential nimb-client list` to see available credentials", ""},
        {{"--credential", "work"}, true, "prior hook failed", ""},
    };
    for (const auto& c : cases) {
        // The active client is cleared first, so each case sees only its own selection.
        cfg->Nimb->SetActiveCredential(nullptr);
        Command nimb("nimb");
        auto group = std::make_unique<Command>("instance");
        Command* instance = group.get();
        auto leaf = std::make_unique<Command>("list");
        Command* list = leaf.get();
        bool ran = false;
        list->RunE = [&](Command&, const platform::cli::Args&) {
            ran = true;
            return Error();
        };
        instance->AddCommand(std::move(leaf));
        nimb.AddCommand(std::move(group));
        std::ostringstream out;
        nimb.SetOut(out);
        nimb.SetErr(out);
        nimb.SilenceErrors = true;
        // The failing prior hook is set before registration, so the credential wrapper captures it
        // and runs it first.
        if (c.priorFails)
            instance->PersistentPreRunE = [](Command&, const platform::cli::Args&) {
                return platform::NewError("prior hook failed");
            };
        RegisterNimbCredentialFlag(*instance, cfg);
        std::vector<std::string> args{"instance", "list"};
        args.insert(args.end(), c.args.begin(), c.args.end());
        nimb.SetArgs(args);
        Error e = nimb.Execute();
        // Errors pass through unchanged, including the prior hook's plain error.
        EXPECT_EQ(e.Message(), c.wantErr);
        EXPECT_EQ(ran, c.wantErr.empty());
        auto active = cfg->Nimb->ActiveCredential();
        // A failed lookup or a failing prior hook leaves no active client.
        EXPECT_EQ(active ? active->Name : std::string(), c.wantActive);
        if (e) {
            // Usage silencing lands on the leaf that was invoked, even though the hook sits on its
            // group.
            EXPECT_TRUE(list->SilenceUsage);
            EXPECT_EQ(out.str(), "");
        }
    }
}

}  // namespace
}  // namespace common::flags
