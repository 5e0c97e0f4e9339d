/*
 * Turns a command line into one usage event and hands it to a Service. scanFlags makes a single
 * pass over all arguments, looking only for --help/-h and --uri. Emit then classifies by the first
 * argument. No arguments or a leading flag give a bare HELP, and a help flag gives HELP with the
 * command. "query", "startup", "nimb" and "skill" get their own suffixes, and anything else is
 * COMMAND. Only COMMAND, NIMB and SKILL events record the whole command line, after redaction.
 */
#include "common/clievents/emit.h"

#include <re2/re2.h>

#include <optional>

#include "buildinfo.h"
#include "common/redact/redact.h"

namespace common::clievents {

namespace {

// What the throwaway flag set finds: --help/-h and --uri only.
struct Found {
    bool help = false;
    std::optional<std::string> uri;
};

// Accepts only the spellings listed; anything else, such as "yes" or "", gives nullopt, which
// makes scanFlags stop.
std::optional<bool> parseBool(std::string_view s) {
    for (auto t : {"1", "t", "T", "TRUE", "true", "True"})
        if (s == t) return true;
    for (auto f : {"0", "f", "F", "FALSE", "false", "False"})
        if (s == f) return false;
    return std::nullopt;
}

// Drops the value of an unknown flag: the next argument when it does not start with "-".
void skipUnknownValue(const std::vector<std::string>& args, size_t& i) {
    // Leaves i alone at the end of args or when the next argument is itself a flag, so in
    // "--format --uri x" the --uri is still read.
    if (i < args.size() && !args[i].starts_with("-")) ++i;
}

// Reads the flags the way the command line framework does, ignoring unknown flags and stopping
// silently at the first error or at "--".
Found scanFlags(const std::vector<std::string>& args) {
    Found f;
    size_t i = 0;
    // An argument without a leading '-', or a bare "-", is positional and skipped.
    while (i < args.size()) {
        const std::string& s = args[i++];
        if (s.size() < 2 || s[0] != '-') continue;
        if (s[1] == '-') {
            // "--" ends flag parsing; later arguments, even "--help", are not looked at.
            if (s.size() == 2) break;
            std::string_view body = std::string_view(s).substr(2);
            // "---x" and "--=x" are errors, so the scan stops with what it has found so far.
            if (body[0] == '-' || body[0] == '=') return f;
            auto eq = body.find('=');
            std::string_view name = body.substr(0, eq);
            std::optional<std::string_view> value;
            if (eq != std::string_view::npos) value = body.substr(eq + 1);
            if (name == "help") {
                // A bare --help means true, and "--help=false" clears a help flag set earlier.
                auto b = value ? parseBool(*value) : std::optional<bool>(true);
                if (!b) return f;
                f.help = *b;
            } else if (name == "uri") {
                if (value) {
                    f.uri = std::string(*value);
                } else if (i < args.size()) {
                    f.uri = args[i++];
                } else {
                    return f;  // needs an argument
                }
            } else if (!value) {
                // An unknown long flag with "=" carries its own value; without "=", the next
                // non-flag argument is taken as its value.
                skipUnknownValue(args, i);
            }
            continue;
        }
        // A group of shorthands; only -h is known.
        std::string_view shorts = std::string_view(s).substr(1);
        while (!shorts.empty()) {
            char c = shorts[0];
            if (c == 'h') {
                // "-h=false" parses the value and ends the group.
                if (shorts.size() > 2 && shorts[1] == '=') {
                    auto b = parseBool(shorts.substr(2));
                    if (!b) return f;
                    f.help = *b;
                    break;
                }
                f.help = true;
                shorts.remove_prefix(1);
                continue;
            }
            // Any other letter followed by "=" takes the rest of the group as its value.
            if (shorts.size() > 2 && shorts[1] == '=') break;
            // Otherwise each unknown letter drops the next non-flag argument, as a shorthand that
            // takes a value would.
            skipUnknownValue(args, i);
            shorts.remove_prefix(1);
        }
    }
    return f;
}

const RE2& nimbURIPattern() {
    // Built once. QuoteMeta keeps the domain's dots literal, and \b makes the domain end at a word
    // boundary, so ":" or "/" may follow but a letter may not. The match is case-sensitive.
    static const RE2 re("(?:databases|instances)\\." + RE2::QuoteMeta(buildinfo::kNimbDatabaseDomain) + "\\b");
    return re;
}

}  // namespace

bool IsNimbURI(std::string_view uri) {
    return RE2::PartialMatch(re2::StringPiece(uri.data(), uri.size()), nimbURIPattern());
}

void Emit(Service& events, const std::vector<std::string>& args, bool success) {
    Found flags = scanFlags(args);
    std::string invoker = invokerFn();
    // Checked before the help flag: with a leading flag, the first argument is not a command, so
    // the event carries no command.
    if (args.empty() || args[0].starts_with("-")) {
        events.EmitEvent("HELP", {.properties = {{"invoker", invoker}}});
        return;
    }
    const std::string& first = args[0];
    if (flags.help) {
        TrackEvent help;
        // An empty first argument is left out rather than sent as "".
        if (!first.empty()) help.properties.push_back({"command", first});
        help.properties.push_back({"invoker", invoker});
        events.EmitEvent("HELP", std::move(help));
        return;
    }
    if (first == "query") {
        // is_nimb is false when no --uri was found, including when the scan stopped at "--" or at
        // an error.
        bool nimb = flags.uri && IsNimbURI(*flags.uri);
        events.EmitEvent("QUERY", {.properties = {{"command", std::string("query")},
                                                  {"success", success},
                                                  {"is_nimb", nimb},
                                                  {"invoker", invoker}}});
        return;
    }
    if (first == "startup") {
        events.EmitEvent("STARTUP", {.properties = {{"command", std::string("startup")}, {"invoker", invoker}}});
        return;
    }
    std::string suffix = first == "nimb" ? "NIMB" : first == "skill" ? "SKILL" : "COMMAND";
    // Only these events send the command line, and only after RedactArgs.
    events.EmitEvent(suffix, {.properties = {{"command", common::redact::RedactArgs(args)},
                                             {"success", success},
                                             {"invoker", invoker}}});
}

}  // namespace common::clievents
