#include <nlohmann/json.hpp>

#include "vyrna-cli/internal/subcommands/history/history.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <cstring>
#include <mutex>

#include <re2/re2.h>

#include "common/agent/agent.h"
#include "common/clicfg/clicfg.h"
#include "common/clicfg/fileutils/fileutils.h"
#include "common/redact/redact.h"
#include "platform/json/json.h"
#include "vyrna-cli/internal/timefmt/timefmt.h"

namespace vyrnacli::internal::subcommands::history {
namespace {

std::mutex argsMu;
std::vector<std::string>& processArgs() {
    static auto* args = new std::vector<std::string>;
    return *args;
}

// Flag names holding one of these words carry a secret value, whatever the command.
constexpr std::array<std::string_view, 12> kSecretNameWords = {
    "password", "passwd", "pwd",    "secret",    "token",      "apikey",
    "api-key",  "api_key", "access-key", "accesskey", "credential-value", "private-key",
};

bool secretFlagName(std::string name) {
    for (auto& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return std::any_of(kSecretNameWords.begin(), kSecretNameWords.end(),
                       [&](std::string_view w) { return name.find(w) != std::string::npos; });
}

// Masks the value of every long flag whose name holds a secret word, in either form.
std::vector<std::string> maskSecretNamedFlags(const std::vector<std::string>& args) {
    std::vector<std::string> out;
    out.reserve(args.size());
    for (size_t i = 0; i < args.size(); ++i) {
        const std::string& a = args[i];
        if (a.size() > 2 && a.starts_with("--")) {
            size_t eq = a.find('=');
            std::string name = a.substr(2, eq == std::string::npos ? std::string::npos : eq - 2);
            if (secretFlagName(name)) {
                if (eq != std::string::npos) {
                    out.push_back(a.substr(0, eq + 1) + "***");
                    continue;
                }
                out.push_back(a);
                if (i + 1 < args.size() && !args[i + 1].starts_with("-")) {
                    out.push_back("***");
                    ++i;
                }
                continue;
            }
        }
        out.push_back(a);
    }
    return out;
}

// Statements given as arguments can set passwords ("... SET PASSWORD 'x'", "... FROM 'old' TO 'new'"):
// when a password keyword is present, the text literals after it and after FROM / TO are masked.
std::string maskStatementPasswords(std::string line) {
    // Most lines hold no such keyword: they skip compiling the patterns.
    if (auto lowered = common::redact::LowerASCII(line); lowered && lowered->find("password") == std::string::npos)
        return line;
    static const RE2* keyword = new RE2(R"((?i)\bpassword\b)");
    static const RE2* literal =
        new RE2(R"re((?i)(\b(?:password|from|to)\s+)('(?:[^'\\]|\\.)*'|"(?:[^"\\]|\\.)*"))re");
    if (!RE2::PartialMatch(line, *keyword)) return line;
    RE2::GlobalReplace(&line, *literal, R"(\1'***')");
    return line;
}

std::string trim(const std::string& s) {
    size_t b = s.find_first_not_of(" \t\r\n");
    if (b == std::string::npos) return "";
    size_t e = s.find_last_not_of(" \t\r\n");
    return s.substr(b, e - b + 1);
}

platform::fs::FileSystem* fsOf(const common::clicfg::Config* cfg) {
    if (!cfg || !cfg->Nimb) return nullptr;
    return cfg->Nimb->Fs().get();
}

// A member that must be a text when present (null counts as absent).
bool textField(const platform::json::Value& obj, const char* key, std::string* out) {
    auto it = obj.find(key);
    if (it == obj.end() || it->is_null()) return true;
    if (!it->is_string()) return false;
    *out = it->get<std::string>();
    return true;
}

std::optional<Entry> decodeEntry(const std::string& line) {
    auto v = platform::json::Parse(line);
    if (!v.ok() || !v->is_object()) return std::nullopt;
    Entry e;
    auto t = v->find("time");
    if (t != v->end() && !t->is_null()) {
        if (!t->is_string()) return std::nullopt;
        auto zt = timefmt::ParseRFC3339(t->get<std::string>());
        if (!zt) return std::nullopt;
        e.Time = zt->time;
        e.OffsetSeconds = zt->offsetSeconds;
    }
    if (!textField(*v, "command", &e.Command) || !textField(*v, "invoker", &e.Invoker) ||
        !textField(*v, "version", &e.Version) || !textField(*v, "workspace", &e.Workspace) ||
        !textField(*v, "credential", &e.Credential))
        return std::nullopt;
    return e;
}

}  // namespace

std::function<std::string()> invokerFn = [] { return common::agent::Invoker(); };
std::function<std::chrono::system_clock::time_point()> nowFn = [] { return std::chrono::system_clock::now(); };

void SetProcessArgs(std::vector<std::string> args) {
    std::lock_guard lock(argsMu);
    processArgs() = std::move(args);
}

std::string historyPath() { return platform::fs::Join({common::clicfg::ConfigDir(), "history.jsonl"}); }

std::string CommandLine(const std::vector<std::string>& args) {
    std::string line =
        maskStatementPasswords(common::redact::RedactText(common::redact::RedactArgs(maskSecretNamedFlags(args))));
    return trim("vyrna-cli " + line);
}

std::string EncodeEntry(const Entry& e) {
    std::string out;
    platform::json::Writer w(out);
    w.BeginObject();
    w.Field("time", timefmt::FormatRFC3339Nano(e.Time));
    w.Field("command", e.Command);
    w.Field("invoker", e.Invoker);
    w.Field("version", e.Version);
    if (!e.Workspace.empty()) w.Field("workspace", e.Workspace);
    if (!e.Credential.empty()) w.Field("credential", e.Credential);
    w.EndObject();
    return out;
}

namespace {

bool blank(std::string_view line) { return line.find_first_not_of(" \t\r\n") == std::string_view::npos; }

// The entry of the current invocation, as one line of the file.
std::string currentLine(const common::clicfg::Config* cfg) {
    Entry e;
    e.Time = nowFn();
    {
        std::lock_guard lock(argsMu);
        e.Command = CommandLine(processArgs());
    }
    e.Invoker = invokerFn ? invokerFn() : "";
    e.Version = cfg->Version;
    if (cfg->Nimb) e.Workspace = cfg->Nimb->DefaultWorkspace();
    if (cfg->Credentials && cfg->Credentials->Nimb) e.Credential = cfg->Credentials->Nimb->DefaultCredential;
    return EncodeEntry(e);
}

bool recordingOn(const common::clicfg::Config* cfg) {
    return cfg && cfg->Global && cfg->Global->HistoryEnabled() && cfg->Global->HistoryLimit() > 0 && fsOf(cfg);
}

}  // namespace

void AppendLine(std::string& text, const std::string& line, int64_t limit) {
    // A last line without its line end gets one; blank lines are dropped in place.
    if (!text.empty() && text.back() != '\n') text += '\n';
    size_t out = 0, kept = 0;
    for (size_t start = 0; start < text.size();) {
        const size_t end = text.find('\n', start);
        std::string_view l(text.data() + start, end - start);
        if (!blank(l)) {
            if (out != start) std::memmove(text.data() + out, l.data(), l.size());
            out += l.size();
            text[out++] = '\n';
            ++kept;
        }
        start = end + 1;
    }
    text.resize(out);
    // The oldest lines go, so that the new one makes limit.
    if (limit < 1) limit = 1;
    size_t drop = kept + 1 > static_cast<uint64_t>(limit) ? kept + 1 - static_cast<size_t>(limit) : 0;
    size_t cut = 0;
    for (; drop > 0; --drop) cut = text.find('\n', cut) + 1;
    text.erase(0, cut);
    text.reserve(text.size() + line.size() + 1);
    text += line;
    text += '\n';
}

void Record(const common::clicfg::Config* cfg) {
    if (!recordingOn(cfg)) return;
    try {
        platform::fs::FileSystem& fs = *fsOf(cfg);
        const std::string line = currentLine(cfg);
        auto text = fs.ReadFile(historyPath(), line.size() + 2);
        // A file that is there but cannot be read is left alone rather than replaced by one line.
        if (!text.ok() && !platform::fs::IsNotExist(text.error())) return;
        std::string content = text.ok() ? std::move(*text) : std::string();
        AppendLine(content, line, cfg->Global->HistoryLimit());
        (void)common::clicfg::fileutils::WriteBestEffortFile(fs, historyPath(), content);
    } catch (...) {
        // Recording is best effort: nothing of it may fail the command.
    }
}

platform::Result<std::vector<Entry>> Load(const common::clicfg::Config* cfg) {
    std::vector<Entry> out;
    platform::fs::FileSystem* fs = fsOf(cfg);
    if (!fs) return out;
    auto text = fs->ReadFile(historyPath());
    if (!text.ok()) {
        if (platform::fs::IsNotExist(text.error())) return out;
        return text.error();
    }
    size_t start = 0;
    const std::string& s = *text;
    while (start < s.size()) {
        size_t nl = s.find('\n', start);
        std::string line = trim(s.substr(start, nl == std::string::npos ? std::string::npos : nl - start));
        if (!line.empty())
            if (auto e = decodeEntry(line)) out.push_back(std::move(*e));
        if (nl == std::string::npos) break;
        start = nl + 1;
    }
    return out;
}

platform::Error Clear(const common::clicfg::Config* cfg) {
    platform::fs::FileSystem* fs = fsOf(cfg);
    if (!fs) return {};
    return common::clicfg::fileutils::WriteFileErr(*fs, historyPath(), "");
}

std::string HumanLine(const Entry& e) {
    std::string meta = "invoker:" + e.Invoker;
    if (!e.Workspace.empty()) meta += ", workspace:" + e.Workspace;
    if (!e.Credential.empty()) meta += ", credential:" + e.Credential;
    return "[" + timefmt::FormatRFC3339(e.Time, e.OffsetSeconds) + "] " + e.Command + " {" + meta + "}";
}

}  // namespace vyrnacli::internal::subcommands::history
