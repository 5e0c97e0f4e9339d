/*
 * Decides whether the process runs under an agent harness by reading environment variables through
 * the replaceable getenv hook, and classifies the invoker as "agent", "human" or "script". A
 * presence variable counts when it is non-empty. A substring rule counts when the lower-cased
 * value contains its text. Invoker checks Detect first, so an agent harness wins even when
 * standard input is a terminal.
 */
#include "common/agent/agent.h"

#include <unistd.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cstdlib>
#include <string_view>

namespace common::agent {

namespace {

constexpr std::array<std::string_view, 10> kPresenceVars = {
    "CLAUDECODE",    "CLAUDE_CODE",    "REPL_ID",  "GEMINI_CLI",     "CODEX_SANDBOX",
    "CODEX_THREAD_ID", "OPENCODE", "AUGMENT_AGENT", "GOOSE_PROVIDER", "CURSOR_AGENT",
};

struct SubstringRule {
    std::string_view var;
    std::string_view substring;  // lower case
};

constexpr std::array<SubstringRule, 3> kSubstringRules = {{
    {"EDITOR", "devin"},
    {"TERM_PROGRAM", "kiro"},
    {"PATH", ".pi/agent"},
}};

// Goes through the replaceable common::agent::getenv, not std::getenv, so tests can inject an
// environment; unset and empty both come back as an empty string.
std::string value(const std::string_view name) {
    return getenv(std::string(name)).value_or("");
}

}  // namespace

std::optional<std::string> OsGetenv(const std::string& name) {
    const char* v = std::getenv(name.c_str());
    if (!v) return std::nullopt;
    return std::string(v);
}

bool OsStdinIsTerminal() { return isatty(STDIN_FILENO) == 1; }

bool Detect() {
    for (auto name : kPresenceVars)
        if (!value(name).empty()) return true;
    for (const auto& rule : kSubstringRules) {
        std::string v = value(rule.var);
        if (v.empty()) continue;
        // Lower-casing makes the match case-insensitive: a PATH of "/home/u/.PI/Agent/bin" becomes
        // "/home/u/.pi/agent/bin" and contains ".pi/agent".
        std::transform(v.begin(), v.end(), v.begin(),
                       [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
        if (v.find(rule.substring) != std::string::npos) return true;
    }
    return false;
}

std::string Invoker() {
    if (Detect()) return "agent";
    return stdinIsTerminal() ? "human" : "script";
}

}  // namespace common::agent
