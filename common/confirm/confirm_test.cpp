/*
 * Tests the confirmation rules in two ways. Table cases swap the terminal test through TTYGuard
 * and feed canned input through string streams attached to a small command tree. They check the
 * error kind, the exact error-stream text and the silencing flags. A second set forks a child onto
 * a real pseudo-terminal with the default terminal test in place. The parent then drives the
 * prompt by reading the transcript and writing an answer.
 */
#include "common/confirm/confirm.h"

#include <poll.h>
#include <pty.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <iostream>
#include <sstream>

#include <gtest/gtest.h>

#include "common/clierr/clierr.h"
#include "platform/cli/command.h"

namespace common::confirm {
namespace {

using platform::Error;
using platform::cli::Command;

// Replaces the process-wide terminal test for one scope and restores the saved function on
// destruction, so no case leaks into the next one or into other tests.
struct TTYGuard {
    decltype(stdinIsTerminal) saved = stdinIsTerminal;
    explicit TTYGuard(bool tty) {
        stdinIsTerminal = [tty] { return tty; };
    }
    ~TTYGuard() { stdinIsTerminal = saved; }
};

// "instance delete" under a root, with the confirmation flags registered on delete.
struct Tree {
    std::unique_ptr<Command> root = std::make_unique<Command>("vyrna-cli");
    Command* del = nullptr;
    std::istringstream in;
    std::ostringstream out, err;
    Tree() {
        auto instance = std::make_unique<Command>("instance");
        auto d = std::make_unique<Command>("delete <id>");
        del = d.get();
        Register(*del);
        instance->AddCommand(std::move(d));
        root->AddCommand(std::move(instance));
        // Streams are attached only to the root; the expected outputs rely on delete reaching them
        // through its parents.
        root->SetIn(in);
        root->SetOut(out);
        root->SetErr(err);
    }
};

TEST(Confirm, Decisions) {
    const std::string prompt = "Delete instance \"abc\"? This action is irreversible. [y/N] ";
    const std::string refusal =
        "refusing to delete instance \"abc\" without confirmation: pass both --yes and --force to proceed "
        "non-interactively";
    enum Want { Proceed, Cancelled, Usage };
    struct Case {
        std::string name;
        std::vector<std::string> flags;
        bool tty;
        std::string input;
        Want want;
        std::string wantErr;
    } cases[] = {
        {"both flags, no terminal", {"--yes", "--force"}, false, "", Proceed, ""},
        {"both flags at a terminal: no prompt", {"--yes", "--force"}, true, "n\n", Proceed, ""},
        {"y", {}, true, "y\n", Proceed, prompt},
        {"YES with blanks", {}, true, "  YES \n", Proceed, prompt},
        {"yes without a line end", {}, true, "yes", Proceed, prompt},
        {"--yes alone still prompts", {"--yes"}, true, "Y\n", Proceed, prompt},
        {"no", {}, true, "no\n", Cancelled, prompt + "cancelled.\n"},
        {"empty answer", {}, true, "\n", Cancelled, prompt + "cancelled.\n"},
        {"end of input", {}, true, "", Cancelled, prompt + "cancelled.\n"},
        {"only the first line counts", {}, true, "x\ny\n", Cancelled, prompt + "cancelled.\n"},
        {"no terminal", {}, false, "y\n", Usage, ""},
        {"--force alone, no terminal", {"--force"}, false, "", Usage, ""},
    };
    // A fresh tree for each case resets the streams, parsed flags and silencing flags left by the
    // case before.
    for (const auto& c : cases) {
        Tree t;
        TTYGuard g(c.tty);
        t.in.str(c.input);
        // ParseFlags returns a falsy error on success; parsing has to come before Require reads
        // the flags.
        ASSERT_FALSE(t.del->ParseFlags(c.flags)) << c.name;
        Error e = Require(*t.del, "abc");
        // Only prompting cases write anything; flag-confirmed and no-terminal cases leave the
        // error stream empty.
        EXPECT_EQ(t.err.str(), c.wantErr) << c.name;
        switch (c.want) {
            case Proceed:
                EXPECT_FALSE(e) << c.name << ": " << e.Message();
                break;
            case Cancelled:
                EXPECT_TRUE(e.Is(ErrCancelled)) << c.name;
                EXPECT_EQ(e.Message(), "confirmation cancelled");
                EXPECT_TRUE(t.del->SilenceErrors && t.del->SilenceUsage) << c.name;
                break;
            case Usage: {
                auto* ce = clierr::AsCLIError(e);
                ASSERT_NE(ce, nullptr) << c.name;
                EXPECT_EQ(ce->Code, clierr::kUsage);
                EXPECT_EQ(ce->Message, refusal);
                break;
            }
        }
    }
}

TEST(Confirm, Targets) {
    EXPECT_EQ(Target("", ""), "this resource");
    EXPECT_EQ(Target("endpoint", ""), "this endpoint");
    EXPECT_EQ(Target("endpoint", "/v1/a\"b"), "endpoint \"/v1/a\\\"b\"");
    // A command with no parent gives an empty type, which Target turns into "resource".
    Command lone("purge");
    Register(lone);
    TTYGuard g(false);
    EXPECT_EQ(Require(lone, "").Message(),
              "refusing to delete this resource without confirmation: pass both --yes and --force to proceed "
              "non-interactively");
}

TEST(Confirm, UnregisteredFlagsReadAsFalse) {
    Command bare("delete");
    TTYGuard g(false);
    // Without Register, flagSet sees neither flag as set, so with no terminal the refusal usage
    // error follows.
    EXPECT_TRUE(clierr::AsCLIError(RequireTyped(bare, "user", "ann")));
}

// The prompt through a real pseudo-terminal: the child's standard streams are the terminal and the
// default terminal test is in force.
struct PtyRun {
    std::string transcript;
    std::string result;
};

PtyRun runOnPty(const std::string& answer) {
    PtyRun run;
    int master = -1;
    // forkpty makes the pseudo-terminal the child's controlling terminal and standard streams, and
    // gives the parent the master side. If it fails, the empty PtyRun makes the test's
    // expectations fail.
    pid_t pid = forkpty(&master, nullptr, nullptr, nullptr);
    if (pid < 0) return run;
    if (pid == 0) {
        Tree t;
        t.root->SetIn(std::cin);
        t.root->SetErr(std::cerr);
        Error e = Require(*t.del, "abc");
        std::cout << "\nRESULT:" << (e ? e.Message() : std::string("proceed")) << "\n" << std::flush;
        // _exit ends the child without running the test framework's exit handling in the forked
        // copy.
        _exit(0);
    }
    // The parent polls the master in 50 ms slices for at most 10 seconds, so a hung child cannot
    // stall the test forever.
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    bool answered = false;
    while (std::chrono::steady_clock::now() < deadline) {
        pollfd p{master, POLLIN, 0};
        if (poll(&p, 1, 50) > 0) {
            char buf[512];
            ssize_t n = read(master, buf, sizeof buf);
            if (n <= 0) break;
            run.transcript.append(buf, n);
        }
        // The answer is written once, and only after the prompt's tail has appeared, so it reaches
        // a child that is already waiting on getline.
        if (!answered && run.transcript.find("[y/N] ") != std::string::npos) {
            (void)!write(master, answer.data(), answer.size());
            answered = true;
        }
        size_t r = run.transcript.find("RESULT:");
        if (r != std::string::npos && run.transcript.find('\n', r) != std::string::npos) {
            // The 7 skips "RESULT:". The result ends at the first \r or \n because the terminal
            // turns the child's \n into \r\n.
            run.result = run.transcript.substr(r + 7, run.transcript.find_first_of("\r\n", r) - r - 7);
            break;
        }
    }
    // Closing the master before waitpid lets a child still blocked reading the terminal see the
    // end of its input and finish.
    close(master);
    int status = 0;
    waitpid(pid, &status, 0);
    return run;
}

TEST(Confirm, PromptOnRealTerminal) {
    struct Case {
        std::string answer, wantResult;
        bool wantCancelledLine;
    } cases[] = {
        {"yes\n", "proceed", false},
        {" y \n", "proceed", false},
        {"nope\n", "confirmation cancelled", true},
        {"\x04", "confirmation cancelled", true},  // end of input at the terminal
    };
    for (const auto& c : cases) {
        PtyRun run = runOnPty(c.answer);
        EXPECT_NE(run.transcript.find("Delete instance \"abc\"? This action is irreversible. [y/N] "), std::string::npos)
            << run.transcript;
        EXPECT_EQ(run.result, c.wantResult) << run.transcript;
        // The terminal echoes output with \r\n line ends, so the cancelled line is searched for in
        // that form.
        EXPECT_EQ(run.transcript.find("cancelled.\r\n") != std::string::npos, c.wantCancelledLine) << run.transcript;
    }
}

}  // namespace
}  // namespace common::confirm
