#include "vyrna-cli/internal/dbconn/dbconn.h"

#include <arpa/inet.h>

#include <cctype>
#include <filesystem>
#include <ostream>
#include <vector>

#include "common/clicfg/clicfg.h"
#include "common/clicfg/dotenv/dotenv.h"
#include "common/clicfg/envfile/envfile.h"
#include "common/clicfg/envsets.h"
#include "common/clierr/clierr.h"
#include "common/debug/debug.h"
#include "platform/base/format.h"
#include "platform/cli/command.h"
#include "platform/term/term.h"
#include "vyrna-cli/internal/dbconn/weburl.h"
#include "vyrna-cli/internal/desktopclient/client.h"

namespace vyrnacli::internal::dbconn {

using platform::Error;
using platform::Result;

bool DefaultStdinIsTTY() { return platform::term::IsTerminal(0); }
Result<std::string> DefaultPasswordReader() { return platform::term::ReadPassword(0); }

Result<std::string> DefaultWorkingDir() {
    std::error_code ec;
    auto p = std::filesystem::current_path(ec);
    if (ec) return platform::NewError(ec.message());
    return p.string();
}

std::string UserAgent(const std::string& version) { return "vyrna-cli/v" + (version.empty() ? "dev" : version); }

std::string FlagString(platform::cli::Command& cmd, const std::string& name) {
    auto* f = cmd.Flag(name);
    return f && f->Value ? f->Value->String() : std::string();
}

bool ResolveDebug(platform::cli::Command& cmd) { return common::debug::Resolve(cmd); }

std::string Overlay(std::initializer_list<std::string_view> values) {
    std::string_view last;
    for (auto v : values)
        if (!v.empty()) last = v;
    return std::string(last);
}

// ---- URIs

bool isLoopbackHost(std::string_view host) {
    std::string h(host);
    in_addr v4{};
    if (inet_pton(AF_INET, h.c_str(), &v4) == 1) return (ntohl(v4.s_addr) >> 24) == 127;
    in6_addr v6{};
    if (inet_pton(AF_INET6, h.c_str(), &v6) == 1) {
        if (IN6_IS_ADDR_LOOPBACK(&v6)) return true;
        // An IPv4 address written in IPv6 form counts as that IPv4 address.
        if (IN6_IS_ADDR_V4MAPPED(&v6)) return v6.s6_addr[12] == 127;
        return false;
    }
    for (auto& c : h) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (!h.empty() && h.back() == '.') h.pop_back();
    return h == "localhost";
}

namespace {

std::string cleartextWarning(const WebURL& u, const std::string& scheme) {
    if (scheme != "vorn" && scheme != "vyrna") return {};
    std::string host = u.Hostname();
    if (host.empty() || isLoopbackHost(host)) return {};
    return platform::Sprintf(
        "warning: connecting to '%s' over cleartext (use %s+s:// for verified TLS or %s+ssc:// for self-signed)",
        u.Redacted(), scheme, scheme);
}

std::string redactedURI(const std::string& uri) {
    auto u = ParseWebURL(uri);
    return u ? u->Redacted() : uri;
}

}  // namespace

NormalizedURI NormalizeURI(std::string_view uri) {
    NormalizedURI out;
    out.URI = std::string(uri);
    auto u = ParseWebURL(uri);
    if (!u) return out;
    const std::string& scheme = u->Scheme;
    if (scheme == "vorn" || scheme == "vyrna" || scheme == "vorn+s" || scheme == "vyrna+s" || scheme == "vorn+ssc" ||
        scheme == "vyrna+ssc") {
        out.Warning = cleartextWarning(*u, scheme);
        return out;
    }
    if (scheme != "http" && scheme != "https") return out;
    out.Display = u->Redacted();
    WebURL r = *u;
    r.Scheme = scheme == "http" ? "vyrna" : "vyrna+s";
    std::string host = u->Hostname();
    r.Host = (host.find(':') != std::string::npos ? "[" + host + "]" : host) + ":7687";
    r.Opaque.clear();
    r.Path.clear();
    r.RawQuery.clear();
    r.ForceQuery = false;
    r.Fragment.clear();
    r.OmitHost = false;
    out.URI = r.String();
    out.Rewritten = true;
    out.Warning = cleartextWarning(r, r.Scheme);
    return out;
}

std::string applyURINorm(platform::cli::Command& cmd, const std::string& uri) {
    NormalizedURI n = NormalizeURI(uri);
    auto& errW = cmd.ErrOrStderr();
    if (n.Rewritten) {
        errW << platform::Sprintf(
            "info: rewrote URI '%s' to '%s' (the command speaks Vorn; pass --uri vyrna://... or vyrna+s://... to "
            "silence)\n",
            n.Display, redactedURI(n.URI));
    }
    if (!n.Warning.empty()) errW << n.Warning << "\n";
    errW.flush();
    return n.Rewritten ? n.URI : uri;
}

// ---- password

std::string PasswordRequiredMessage(bool acceptEnvVars) {
    if (acceptEnvVars) return "password is required: set --password, VYRNA_PASSWORD, or add it to a .env file";
    return "password is required: set --password or add it to a .env file (or enable accept-env-vars to read "
           "VYRNA_PASSWORD)";
}

Result<std::string> PromptPassword(platform::cli::Command& cmd, bool acceptEnvVars) {
    if (!StdinIsTTY()) return common::clierr::NewUsageError("%s", PasswordRequiredMessage(acceptEnvVars)).err();
    auto& errW = cmd.ErrOrStderr();
    errW << "Password: " << std::flush;
    auto pw = PasswordReader();
    errW << "\n" << std::flush;
    if (!pw) return platform::Errorf("read password: %w", pw.error());
    return *pw;
}

// ---- .env

Result<std::map<std::string, std::string>> LoadEnvFile(platform::fs::FileSystem& fs, const std::string& explicitPath,
                                                       const std::string& startDir, std::ostream* errW) {
    std::string path = explicitPath;
    if (path.empty()) {
        auto found = common::clicfg::envfile::Find(fs, startDir);
        if (!found.found) return std::map<std::string, std::string>{};
        path = found.path;
        if (found.foundAbove && errW) *errW << platform::Sprintf("info: loading .env from %s\n", path) << std::flush;
    }
    auto content = fs.ReadFile(path);
    if (!content) return platform::Errorf("cannot read env file %q: %w", path, content.error());
    auto parsed = common::clicfg::dotenv::ParseLenient(*content);
    return std::move(parsed.values);
}

// ---- resolution

namespace {

bool given(platform::cli::Command& cmd, const std::string& name) {
    auto* f = cmd.Flag(name);
    return f && f->Changed;
}

std::string flagValue(platform::cli::Command& cmd, const std::string& name) {
    auto* f = cmd.Flag(name);
    return f && f->Value ? f->Value->String() : std::string();
}

platform::fs::FsPtr configFs(const common::clicfg::Config& cfg) {
    if (cfg.Nimb && cfg.Nimb->Fs()) return cfg.Nimb->Fs();
    return platform::fs::OsFs();
}

void applyDBOverride(platform::cli::Command& cmd, const common::clicfg::Config& cfg, bool skipDatabase, Conn& c) {
    if (skipDatabase) return;
    if (given(cmd, "database")) {
        c.Database = flagValue(cmd, "database");
        return;
    }
    if (auto env = cfg.GatedGetenv("VYRNA_DATABASE"); !env.empty()) c.Database = env;
}

Conn buildConnFromPersistedCred(platform::cli::Command& cmd, const common::clicfg::Config& cfg,
                                const common::clicfg::credentials::DbmsCredential& cred) {
    Conn c;
    c.URI = applyURINorm(cmd, cred.URI);
    c.Username = cred.Username;
    c.Password = cred.Password;
    c.Database = cred.DatabaseName;
    c.UserAgent = UserAgent(cfg.Version);
    c.Debug = ResolveDebug(cmd);
    return c;
}

Result<Conn> resolveWithCredential(platform::cli::Command& cmd, const common::clicfg::Config& cfg, bool skipDatabase,
                                   const std::string& choice) {
    std::vector<std::string> clash;
    for (const char* name : {"uri", "username", "password"})
        if (given(cmd, name)) clash.push_back(std::string("--") + name);
    if (!clash.empty()) {
        std::string names;
        for (size_t i = 0; i < clash.size(); ++i) names += (i ? ", " : "") + clash[i];
        return platform::Errorf("--credential cannot be used together with %s; use one or the other", names);
    }

    const std::string kConnPrefix = "desktop-connection:";
    if (choice == "desktop" || choice.rfind(kConnPrefix, 0) == 0) {
        desktopclient::SetDebug(ResolveDebug(cmd));
        platform::Context ctx = cmd.Context();
        auto fs = configFs(cfg);
        auto match = choice == "desktop"
                         ? resolveDesktopActiveDbmsCredentialFn(ctx, *fs)
                         : resolveDesktopConnectionCredentialFn(ctx, *fs, choice.substr(kConnPrefix.size()));
        if (!match) return match.error();
        auto c = finishDesktopMatch(cmd, cfg, *match);
        if (!c) return c.error();
        applyDBOverride(cmd, cfg, skipDatabase, *c);
        return c;
    }

    std::shared_ptr<common::clicfg::credentials::DbmsCredential> cred;
    if (cfg.Credentials && cfg.Credentials->Dbms) {
        auto got = cfg.Credentials->Dbms->Get(choice);
        if (got) cred = *got;
    }
    if (!cred) {
        return common::clierr::NewFatalError(
                   "no persisted credential %q. Run 'vyrna-cli credential dbms add' to register a connection, or use "
                   "'--credential desktop' / '--credential desktop-connection:<uuid>' for a running Vyrna Desktop 2 "
                   "DBMS or saved Vyrna Desktop 2 connection.",
                   choice)
            .err();
    }
    Conn c = buildConnFromPersistedCred(cmd, cfg, *cred);
    applyDBOverride(cmd, cfg, skipDatabase, c);
    return c;
}

}  // namespace

Result<Conn> ResolveConn(platform::cli::Command& cmd, const common::clicfg::Config& cfg, bool skipDatabase) {
    if (given(cmd, "credential")) return resolveWithCredential(cmd, cfg, skipDatabase, flagValue(cmd, "credential"));

    const std::string explicitEnv = FlagString(cmd, "env");
    auto wd = workingDirFn();
    if (!wd) return platform::Errorf("cannot determine current directory: %w", wd.error());
    auto fs = configFs(cfg);
    auto dotenv = LoadEnvFile(*fs, explicitEnv, *wd, &cmd.ErrOrStderr());
    if (!dotenv) return dotenv.error();
    auto fromFile = [&](const std::string& name) {
        auto it = dotenv->find(name);
        return it == dotenv->end() ? std::string() : it->second;
    };

    // The environment half of each value: a non-empty gated variable beats the .env file.
    std::map<std::string, std::string> env;
    for (const char* name : {"VYRNA_URI", "VYRNA_USERNAME", "VYRNA_PASSWORD"})
        env[name] = Overlay({fromFile(name), cfg.GatedGetenv(name)});
    const bool envSourced = !env["VYRNA_URI"].empty() || !env["VYRNA_USERNAME"].empty() || !env["VYRNA_PASSWORD"].empty();
    std::string database;
    if (!skipDatabase) database = Overlay({fromFile("VYRNA_DATABASE"), cfg.GatedGetenv("VYRNA_DATABASE")});

    std::string uri = env["VYRNA_URI"], user = env["VYRNA_USERNAME"], password = env["VYRNA_PASSWORD"];
    if (given(cmd, "uri")) uri = flagValue(cmd, "uri");
    if (given(cmd, "username")) user = flagValue(cmd, "username");
    if (given(cmd, "password")) password = flagValue(cmd, "password");
    if (!skipDatabase && given(cmd, "database")) database = flagValue(cmd, "database");

    const int requiredCount = !uri.empty() + !user.empty() + !password.empty();
    if (requiredCount != 3 && envSourced) {
        std::map<std::string, std::string> merged{{"VYRNA_URI", uri}, {"VYRNA_USERNAME", user}, {"VYRNA_PASSWORD", password}};
        auto lookup = [](const std::map<std::string, std::string>& m) {
            return [&m](const std::string& name) {
                auto it = m.find(name);
                return it == m.end() ? std::string() : it->second;
            };
        };
        if (Error e = common::clicfg::ValidateEnvCredentialSetSourced(common::clicfg::DBMSEnvSpec, lookup(env),
                                                                      lookup(merged)))
            return e;
    }

    std::shared_ptr<common::clicfg::credentials::DbmsCredential> def;
    if (cfg.Credentials && cfg.Credentials->Dbms) {
        auto got = cfg.Credentials->Dbms->GetDefault();
        if (got) def = *got;
    }
    if (def) {
        if (requiredCount == 0) {
            uri = def->URI;
            user = def->Username;
            password = def->Password;
            if (!skipDatabase && database.empty()) database = def->DatabaseName;
        } else if (requiredCount != 3) {
            return platform::NewError(
                "partial connection params: when any of --uri, --username, or --password is provided, all three "
                "(--uri, --username, --password) are required");
        }
    }

    Conn c;
    c.URI = applyURINorm(cmd, uri.empty() ? std::string(kDefaultURI) : uri);
    c.Username = user.empty() ? std::string(kDefaultUsername) : user;
    c.Password = password;
    c.Database = database;
    c.UserAgent = UserAgent(cfg.Version);
    c.Debug = ResolveDebug(cmd);
    return c;
}

}  // namespace vyrnacli::internal::dbconn
