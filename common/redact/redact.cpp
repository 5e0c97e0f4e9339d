/*
 * Masks secrets in free text and in argument lists. RedactText first replaces every registered
 * secret value, longest first. It then runs four regular expressions: URI passwords, JSON fields
 * whose name holds a secret word, name=value assignments, and bearer or basic credentials. Each
 * runs only when a substring check on the lower-cased text says a match is possible. RedactArgs
 * masks the values of known flags in the --name=value, --name value and -pVALUE forms. Registered
 * secrets live in a global list guarded by a shared mutex, and the patterns compile once, on first
 * use.
 */
#include "common/redact/redact.h"

#include <re2/re2.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <initializer_list>
#include <mutex>
#include <optional>
#include <shared_mutex>

namespace common::redact {

namespace {

constexpr std::string_view kMask = "***";
// RegisterSecretValue ignores values shorter than this.
constexpr size_t kMinSecretLen = 4;

// For these flags the whole value is replaced by the mask.
constexpr std::array<std::string_view, 9> kSecretFlags = {
    "password", "p", "client-secret", "api-key", "instance-password", "set-password", "new-password",
    "header",   "H",
};
// For these flags only a key=value whose key looks secret is masked.
constexpr std::array<std::string_view, 5> kKeyValueFlags = {"param", "field", "raw-field", "F", "f"};
// Matched as substrings, so any name containing one of them counts, such as "apikey" or any name
// holding "key".
constexpr std::array<std::string_view, 11> kSecretWords = {
    "password", "passwd",     "pwd",       "secret", "token", "apikey",
    "api-key",  "api_key",    "access-key", "accesskey", "key",
};
// Used only when judging key=value flag keys, not in free text.
constexpr std::array<std::string_view, 3> kExtraParamKeyParts = {"auth", "credential", "passphrase"};

template <size_t N>
bool member(const std::array<std::string_view, N>& table, std::string_view name) {
    return std::find(table.begin(), table.end(), name) != table.end();
}

std::shared_mutex knownSecretsMu;
std::vector<std::string> knownSecrets;  // registration order, no duplicates

struct Patterns {
    RE2 uriUserinfo;
    RE2 jsonField;
    RE2 assignment;
    RE2 bearer;

    // Builds an alternation of the secret words, each escaped so it matches literally.
    static std::string secretWordsAlt() {
        std::string alt;
        for (auto w : kSecretWords) {
            if (!alt.empty()) alt += "|";
            alt += RE2::QuoteMeta(std::string(w));
        }
        return alt;
    }

    Patterns()
        : uriUserinfo(R"re((?i)\b([a-z][a-z0-9+.-]*://[^\s:/@]+:)[^\s@]+@)re"),
          jsonField(R"re((?i)("[^"]*(?:)re" + secretWordsAlt() + R"re()[^"]*"\s*:\s*)"[^"]*")re"),
          assignment(R"re((?i)((?:(?:)re" + secretWordsAlt() +
                     R"re()\w*|auth(?:[-_]?token|[-_]?key)?)\s*[=:]\s*)(\S+))re"),
          bearer(R"re((?i)((?:bearer|basic)\s+)\S+)re") {}
};

// Compiled on first use (commands that redact nothing never pay for it), read-only afterwards.
const Patterns& patterns() {
    // A function-local static, which the language initializes exactly once even under concurrent
    // first calls.
    static const Patterns p;
    return p;
}

// Searching resumes after the inserted text. The mask "***" is shorter than the four-byte minimum
// of a registered secret, so it cannot hold one.
void replaceAll(std::string& s, std::string_view what, std::string_view with) {
    size_t pos = 0;
    while ((pos = s.find(what, pos)) != std::string::npos) {
        s.replace(pos, what.size(), with);
        pos += with.size();
    }
}

std::string lower(std::string_view s) {
    std::string out(s);
    std::transform(out.begin(), out.end(), out.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return out;
}

// What a match of each pattern must contain, tested on the lower-cased text.
bool holdsAny(std::string_view lowered, std::initializer_list<std::string_view> parts) {
    return std::any_of(parts.begin(), parts.end(), [&](std::string_view p) { return lowered.find(p) != lowered.npos; });
}
bool holdsSecretWord(std::string_view lowered) {
    return std::any_of(kSecretWords.begin(), kSecretWords.end(),
                       [&](std::string_view w) { return lowered.find(w) != lowered.npos; });
}
// Any uriUserinfo match holds both "://" and "@".
bool mayHoldURIPassword(std::string_view lowered) {
    return lowered.find("://") != lowered.npos && lowered.find('@') != lowered.npos;
}
bool mayHoldSecretJSONField(std::string_view lowered) {
    return lowered.find('"') != lowered.npos && lowered.find(':') != lowered.npos && holdsSecretWord(lowered);
}
// An assignment match needs = or : and either a secret word or "auth".
bool mayHoldSecretAssignment(std::string_view lowered) {
    return holdsAny(lowered, {"=", ":"}) && (holdsSecretWord(lowered) || lowered.find("auth") != lowered.npos);
}
bool mayHoldAuthScheme(std::string_view lowered) { return holdsAny(lowered, {"bearer", "basic"}); }

// A URI with its password, if it has one, replaced by the mask; everything else kept as written.
std::string maskURI(const std::string& value) {
    size_t authority = 0;
    size_t sep = value.find("://");
    if (sep != std::string::npos) {
        // A scheme: a letter, then letters, digits, "+", "-" or ".".
        if (sep == 0 || !std::isalpha(static_cast<unsigned char>(value[0]))) return value;
        for (size_t i = 1; i < sep; ++i) {
            char c = value[i];
            if (!std::isalnum(static_cast<unsigned char>(c)) && c != '+' && c != '-' && c != '.')
                return value;
        }
        authority = sep + 3;
    } else if (value.starts_with("//")) {
        authority = 2;
    } else {
        return value;
    }
    // The authority ends at the first "/", "?" or "#".
    size_t end = value.find_first_of("/?#", authority);
    if (end == std::string::npos) end = value.size();
    std::string_view auth(value.data() + authority, end - authority);
    size_t at = auth.rfind('@');
    if (at == std::string_view::npos) return value;
    size_t colon = auth.substr(0, at).find(':');
    if (colon == std::string_view::npos) return value;
    return value.substr(0, authority + colon + 1) + std::string(kMask) + value.substr(authority + at);
}

// Only the key before the first "=" is judged, and that key is cut again at its first colon. So
// "Authorization=xyz" holds "auth" and becomes "Authorization=***", while "name:token=v" is judged
// by "name" and kept.
std::string maskKeyValue(const std::string& value) {
    size_t eq = value.find('=');
    if (eq == std::string::npos) return value;
    std::string key = lower(std::string_view(value).substr(0, eq));
    if (size_t colon = key.find(':'); colon != std::string::npos) key.resize(colon);
    auto contains = [&](std::string_view part) { return key.find(part) != std::string::npos; };
    if (std::any_of(kSecretWords.begin(), kSecretWords.end(), contains) ||
        std::any_of(kExtraParamKeyParts.begin(), kExtraParamKeyParts.end(), contains))
        return value.substr(0, eq + 1) + std::string(kMask);
    return value;
}

// The masked value for a flag, or nullopt when the flag is not one that masks.
std::optional<std::string> maskFor(std::string_view name, const std::string& value) {
    if (name == "uri") return maskURI(value);
    if (member(kKeyValueFlags, name)) return maskKeyValue(value);
    if (member(kSecretFlags, name)) return std::string(kMask);
    return std::nullopt;
}

// A lone "-" counts as a value, not a flag.
bool looksLikeFlag(const std::string& arg) { return arg.starts_with("-") && arg != "-"; }

}  // namespace

void RegisterSecretValue(std::string_view value) {
    // Values too short are ignored, and so are duplicates. The exclusive lock keeps the check and
    // the append together.
    if (value.size() < kMinSecretLen) return;
    std::unique_lock lock(knownSecretsMu);
    if (std::find(knownSecrets.begin(), knownSecrets.end(), value) != knownSecrets.end()) return;
    knownSecrets.emplace_back(value);
}

// Gives nullopt when any byte is non-ASCII. RedactText then runs every pattern instead of relying
// on the byte-wise prechecks.
std::optional<std::string> LowerASCII(std::string_view text) {
    if (!std::all_of(text.begin(), text.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; }))
        return std::nullopt;
    return lower(text);
}

std::string RedactText(std::string_view text) {
    std::string out(text);
    std::vector<std::string> secrets;
    {
        std::shared_lock lock(knownSecretsMu);
        // The list is copied under the shared lock, so the sorting and replacing run without
        // holding it.
        secrets = knownSecrets;
    }
    if (!secrets.empty()) {
        // Longest first, so that a value holding a shorter one is masked whole.
        std::stable_sort(secrets.begin(), secrets.end(),
                         [](const std::string& a, const std::string& b) { return a.size() > b.size(); });
        for (const auto& s : secrets) replaceAll(out, s, kMask);
    }
    // Each pattern runs only when the text holds what any match of it must hold, so that a short
    // clean text (most command lines) costs no compilation. A replacement only masks what was there,
    // so the text as it was before them answers for every pattern.
    const std::optional<std::string> lowered = LowerASCII(out);
    // With no ASCII lowering available, mayMatch is always true and every pattern runs.
    auto mayMatch = [&](bool (*holds)(std::string_view lowered)) { return !lowered || holds(*lowered); };
    // Group 1 keeps scheme, user and colon, and the replacement puts back the "@" the match
    // consumed.
    if (mayMatch(mayHoldURIPassword)) RE2::GlobalReplace(&out, patterns().uriUserinfo, R"(\1***@)");
    // The quotes around the masked value are restored, so the text stays well-formed JSON.
    if (mayMatch(mayHoldSecretJSONField)) RE2::GlobalReplace(&out, patterns().jsonField, R"(\1"***")");
    if (mayMatch(mayHoldSecretAssignment)) RE2::GlobalReplace(&out, patterns().assignment, R"(\1***)");
    if (mayMatch(mayHoldAuthScheme)) RE2::GlobalReplace(&out, patterns().bearer, R"(\1***)");
    return out;
}

std::string RedactArgs(const std::vector<std::string>& args) {
    std::vector<std::string> out;
    out.reserve(args.size());
    for (size_t i = 0; i < args.size(); ++i) {
        const std::string& arg = args[i];
        // dashes counts the leading dashes, or the whole length for an argument made only of
        // dashes.
        const size_t dashes = arg.find_first_not_of('-') == std::string::npos ? arg.size()
                                                                                : arg.find_first_not_of('-');
        const size_t eq = arg.find('=');
        // --name=value
        if (dashes > 0 && eq != std::string::npos) {
            std::string_view name(arg.data(), eq);
            name.remove_prefix(std::min(name.find_first_not_of('-'), name.size()));
            if (!name.empty()) {
                if (auto masked = maskFor(name, arg.substr(eq + 1))) {
                    out.push_back(arg.substr(0, eq - name.size()) + std::string(name) + "=" + *masked);
                    continue;
                }
            }
        }
        // --name value
        if (dashes > 0 && eq == std::string::npos && dashes < arg.size()) {
            std::string_view name = std::string_view(arg).substr(dashes);
            if (name == "uri" || member(kKeyValueFlags, name) || member(kSecretFlags, name)) {
                out.push_back(arg);
                if (i + 1 < args.size() && (member(kSecretFlags, name) || !looksLikeFlag(args[i + 1]))) {
                    // maskFor returns a value here, because the name passed the same membership
                    // test above.
                    out.push_back(*maskFor(name, args[i + 1]));
                    ++i;
                }
                continue;
            }
        }
        // -pVALUE, -fkey=value
        if (arg.size() > 2 && arg[0] == '-' && arg[1] != '-') {
            std::string_view letter(arg.data() + 1, 1);
            if (letter == "p" || letter == "H" || letter == "F" || letter == "f") {
                out.push_back("-" + std::string(letter) + *maskFor(letter, arg.substr(2)));
                continue;
            }
        }
        out.push_back(arg);
    }
    // The arguments are joined with single spaces and no quoting.
    std::string line;
    for (size_t i = 0; i < out.size(); ++i) {
        if (i) line += " ";
        line += out[i];
    }
    return line;
}

}  // namespace common::redact
