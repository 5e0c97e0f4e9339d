/*
 * Checks Detect with each presence variable set to a value and set empty, with the substring rules
 * in mixed case, and with an ordinary environment, then checks how Invoker combines detection with
 * the terminal test. FakeEnv swaps the process-wide getenv and stdinIsTerminal hooks for one case
 * and restores them when destroyed. Each case must therefore keep its FakeEnv alive while it calls
 * the code under test.
 */
#include "common/agent/agent.h"

#include <gtest/gtest.h>

#include <map>

namespace common::agent {
namespace {

// Replaces the environment and the terminal test for one test, restoring them afterwards.
class FakeEnv {
public:
    FakeEnv(std::map<std::string, std::string> vars, bool tty)
        : savedEnv_(getenv), savedTty_(stdinIsTerminal), vars_(std::move(vars)) {
        // The hook captures this, so it can read vars_ only while this FakeEnv lives; the
        // destructor puts the saved hook back before vars_ is destroyed.
        getenv = [this](const std::string& k) -> std::optional<std::string> {
            auto it = vars_.find(k);
            if (it == vars_.end()) return std::nullopt;
            return it->second;
        };
        stdinIsTerminal = [tty] { return tty; };
    }
    ~FakeEnv() {
        getenv = savedEnv_;
        stdinIsTerminal = savedTty_;
    }

private:
    decltype(getenv) savedEnv_;
    decltype(stdinIsTerminal) savedTty_;
    std::map<std::string, std::string> vars_;
};

TEST(AgentDetect, Markers) {
    struct Case {
        std::map<std::string, std::string> env;
        bool want;
    };
    std::vector<Case> cases = {
        {{}, false},
        {{{"PATH", "/usr/bin:/bin"}, {"EDITOR", "vim"}, {"TERM_PROGRAM", "iTerm.app"}}, false},
    };
    for (const char* v : {"CLAUDECODE", "CLAUDE_CODE", "REPL_ID", "GEMINI_CLI", "CODEX_SANDBOX",
                          "CODEX_THREAD_ID", "OPENCODE", "AUGMENT_AGENT", "GOOSE_PROVIDER",
                          "CURSOR_AGENT"}) {
        cases.push_back({{{v, "1"}}, true});
        cases.push_back({{{v, ""}}, false});  // set but empty does not count
    }
    cases.insert(cases.end(), {
        {{{"EDITOR", "devin"}}, true},
        {{{"EDITOR", "/opt/Devin/bin/DEVIN-edit"}}, true},
        {{{"EDITOR", ""}}, false},
        {{{"TERM_PROGRAM", "Kiro"}}, true},
        {{{"TERM_PROGRAM", "KIRO"}}, true},
        {{{"TERM_PROGRAM", "vscode"}}, false},
        {{{"PATH", "/usr/bin:/home/u/.pi/agent/bin"}}, true},
        {{{"PATH", "/usr/bin:/home/u/.PI/Agent/bin"}}, true},
        {{{"PATH", "/usr/bin:/home/u/.pi/agents"}}, true},
        {{{"PATH", "/usr/bin:/home/u/pi/agent"}}, false},
    });
    for (const auto& c : cases) {
        // The terminal answer is fixed to false here because Detect never consults it.
        FakeEnv env(c.env, false);
        std::string desc;
        for (const auto& [k, v] : c.env) desc += k + "=" + v + " ";
        EXPECT_EQ(Detect(), c.want) << desc;
    }
}

TEST(AgentInvoker, Classes) {
    struct Case {
        std::map<std::string, std::string> env;
        bool tty;
        std::string want;
    };
    const Case cases[] = {
        {{{"CLAUDECODE", "1"}}, true, "agent"},
        {{{"CLAUDECODE", "1"}}, false, "agent"},
        {{}, true, "human"},
        {{}, false, "script"},  // stdin a pipe: a script, whatever stdout is
        {{{"CURSOR_AGENT", ""}}, true, "human"},
    };
    for (const auto& c : cases) {
        FakeEnv env(c.env, c.tty);
        EXPECT_EQ(Invoker(), c.want);
    }
}

}  // namespace
}  // namespace common::agent
