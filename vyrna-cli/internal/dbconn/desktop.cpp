// The Desktop forms of --credential: the single started DBMS, or a saved connection by identifier.
#include <optional>

#include "common/clicfg/clicfg.h"
#include "common/clierr/clierr.h"
#include "common/redact/redact.h"
#include "platform/base/format.h"
#include "platform/cli/command.h"
#include "platform/uuid/uuid.h"
#include "vyrna-cli/internal/dbconn/dbconn.h"
#include "vyrna-cli/internal/desktopclient/client.h"
#include "vyrna-cli/internal/desktopclient/discovery.h"

namespace vyrnacli::internal::dbconn {

using platform::Result;
namespace dc = desktopclient;

namespace {

// Returned by reference from the three accessors below when neither Dbms nor Connection is set;
// being a namespace-scope object, the reference stays valid after the call returns.
const std::string kEmpty;

// The four steps of building a client; any failure means "not reachable", never its own text.
std::optional<dc::Client> newDesktopFallthroughClient(const platform::Context& ctx, platform::fs::FileSystem& fs) {
    // The steps feed each other in order: the probe leads to the data directory, the directory
    // holds the salt, and the client is built from the probe and the salt.
    auto probe = dc::Discover(ctx, 0);
    if (!probe) return std::nullopt;
    auto dir = dc::ResolveDataDir(ctx, fs, *probe);
    if (!dir) return std::nullopt;
    auto salt = dc::LoadSalt(fs, *dir);
    if (!salt) return std::nullopt;
    auto client = dc::NewClient(*probe, *salt);
    if (!client) return std::nullopt;
    return std::move(*client);
}

}  // namespace

// Dbms is checked before Connection, so it wins if both are set; the resolvers below set only one
// of them.
const std::string& DesktopMatch::URI() const {
    if (Dbms) return Dbms->ConnectionURI;
    if (Connection) return Connection->ConnectionURI;
    return kEmpty;
}
const std::string& DesktopMatch::Name() const {
    if (Dbms) return Dbms->Name;
    if (Connection) return Connection->Name;
    return kEmpty;
}
const std::string& DesktopMatch::ID() const {
    if (Dbms) return Dbms->ID;
    if (Connection) return Connection->ID;
    return kEmpty;
}

// Only a DBMS whose Status is exactly "started" counts. Zero or several of them is a fatal error
// rather than a guess. The credentials for the single match are looked up under the key
// "dbms:<id>".
Result<DesktopMatchPtr> resolveDesktopActiveDbmsCredential(const platform::Context& ctx, platform::fs::FileSystem& fs) {
    auto client = newDesktopFallthroughClient(ctx, fs);
    // Any failure while building the client is replaced by the one unreachable error, so the
    // caller never sees which step failed.
    if (!client) return dc::UnreachableError();
    auto list = client->ListDbmssInfo(ctx);
    if (!list) return list.error();
    std::vector<const dc::DbmsInfo*> started;
    for (const auto& d : *list)
        if (d.Status == "started") started.push_back(&d);
    if (started.empty()) {
        return common::clierr::NewFatalError(
                   "No running DBMS in Vyrna Desktop 2. Start one with 'vyrna-cli desktop dbms start <id>'.")
            .err();
    }
    if (started.size() > 1) {
        std::string ids;
        // Joins the identifiers with ", ", e.g. started ids "a", "b", "c" give "a, b, c".
        for (size_t i = 0; i < started.size(); ++i) ids += (i ? ", " : "") + started[i]->ID;
        return common::clierr::NewFatalError(
                   "Multiple running DBMSes reported by Vyrna Desktop 2 (%s). Stop all but one, or pick a saved "
                   "connection with --credential desktop-connection:<id>.",
                   ids)
            .err();
    }
    auto creds = client->GetCredentialsByKey(ctx, "dbms:" + started[0]->ID);
    if (!creds) return creds.error();
    auto m = std::make_shared<DesktopMatch>();
    m->Dbms = *started[0];
    m->Creds = *creds;
    return DesktopMatchPtr(m);
}

Result<DesktopMatchPtr> resolveDesktopConnectionCredential(const platform::Context& ctx, platform::fs::FileSystem& fs,
                                                           const std::string& id) {
    // The identifier is checked before Desktop is contacted, so a malformed id is a usage error
    // even when Desktop is not running.
    if (!platform::uuid::Parse(id)) {
        return common::clierr::NewUsageError(
                   "--credential desktop-connection:<id> requires a UUID; got %q. Run 'vyrna-cli desktop list' to see "
                   "connection ids.",
                   id)
            .err();
    }
    auto client = newDesktopFallthroughClient(ctx, fs);
    if (!client) return dc::UnreachableError();
    auto list = client->ListConnections(ctx);
    if (!list) return list.error();
    const dc::Connection* found = nullptr;
    // A linear scan that stops at the first entry with that ID, so a duplicate ID further down the
    // list is never chosen.
    for (const auto& c : *list) {
        if (c.ID == id) {
            found = &c;
            break;
        }
    }
    if (!found) {
        return common::clierr::NewFatalError(
                   "Vyrna Desktop 2 has no connection with id %s. Run 'vyrna-cli desktop list' to see saved "
                   "connections.",
                   id)
            .err();
    }
    // Saved connections use the key prefix "connection:", where a running DBMS uses "dbms:".
    auto creds = client->GetCredentialsByKey(ctx, "connection:" + id);
    if (!creds) return creds.error();
    auto m = std::make_shared<DesktopMatch>();
    m->Connection = *found;
    m->Creds = *creds;
    return DesktopMatchPtr(m);
}

// An empty URI falls back to kDefaultURI, and a missing or empty username falls back to
// kDefaultUsername. Without Creds the password stays empty here and is filled in by
// finishDesktopMatch.
Conn buildConnFromDesktopMatch(const DesktopMatch& match, const std::string& version, bool debug) {
    Conn c;
    c.URI = match.URI().empty() ? std::string(kDefaultURI) : match.URI();
    c.Username = match.Creds && !match.Creds->Username.empty() ? match.Creds->Username : std::string(kDefaultUsername);
    c.Password = match.Creds ? match.Creds->Password : std::string();
    // E.g. version "1.2.0" gives "vyrna-cli/v1.2.0".
    c.UserAgent = "vyrna-cli/v" + version;
    c.Debug = debug;
    return c;
}

// With stored Creds the connection is used as built. Without them, the password is prompted for
// only when standard input is a terminal; otherwise the call fails with guidance.
Result<Conn> finishDesktopMatch(platform::cli::Command& cmd, const common::clicfg::Config& cfg,
                                const DesktopMatchPtr& match) {
    if (!match) return common::clierr::NewFatalError("internal: desktop resolver returned nil match without error").err();
    // An empty configured version gives the user agent "vyrna-cli/vdev".
    const std::string version = cfg.Version.empty() ? "dev" : cfg.Version;
    const bool debug = ResolveDebug(cmd);
    Conn c = buildConnFromDesktopMatch(*match, version, debug);
    // A password from Desktop was never typed on the command line, so nothing else masks it in
    // traces, saved output or error texts.
    if (match->Creds) {
        common::redact::RegisterSecretValue(c.Password);
        return c;
    }
    // A prompt cannot be answered without a terminal, so the call fails before asking.
    if (!StdinIsTTY()) {
        return common::clierr::NewFatalError(
                   "Vyrna Desktop 2 has no stored credentials for %q (%s). Pass --password (and optionally "
                   "--username) explicitly, or run 'credential dbms add' to register a connection, or open Desktop "
                   "and use 'Reset password' on this resource.",
                   match->Name(), match->ID())
            .err();
    }
    // Environment variables are allowed only when cfg.Global is set and its AcceptEnvVars()
    // returns true.
    auto pw = PromptPassword(cmd, cfg.Global && cfg.Global->AcceptEnvVars());
    if (!pw) return pw.error();
    c.Password = *pw;
    // The typed password is registered too, so later traces and errors mask it just like a stored
    // one.
    common::redact::RegisterSecretValue(c.Password);
    return c;
}

}  // namespace vyrnacli::internal::dbconn
