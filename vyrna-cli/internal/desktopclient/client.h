// Client of the Desktop application's local HTTP API: construction with a signed token, one request
// with its time-out, body cap and error mapping, and the debug trace.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <iosfwd>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/base/context.h"
#include "platform/base/error.h"
#include "platform/base/format.h"
#include "platform/http/http.h"
#include "platform/json/fwd.h"
#include "vyrna-cli/internal/desktopclient/records.h"

namespace vyrnacli::internal::desktopclient {

using platform::Context;
using platform::Error;
using platform::Result;

// Where a running Desktop API answers. The origin is part of the token's key, so requests must go
// to exactly this origin.
struct ProbeResult {
    int Port = 0;
    std::string Origin;  // "http://127.0.0.1:%d" when announced by mDNS, "http://localhost:%d" when probed
};

inline constexpr std::chrono::seconds kDefaultTimeout{90};
inline constexpr size_t kMaxBodyBytes = 4u << 20;
inline constexpr int64_t kTokenLifetimeSeconds = 604800;

// Outside effects, replaceable by tests and by other parts of the program.
using HttpDoFn = std::function<Result<platform::http::Response>(const Context&, const platform::http::Request&)>;
// Sends through one shared client with no time-out of its own; the call's context bounds it.
Result<platform::http::Response> DefaultHttpDo(const Context& ctx, const platform::http::Request& req);
inline HttpDoFn httpDoFn = DefaultHttpDo;
std::string NewUUIDv4();
inline std::function<std::string()> uuidNewFn = NewUUIDv4;
inline std::function<std::chrono::system_clock::time_point()> nowFn = [] { return std::chrono::system_clock::now(); };
// Masks registered secrets and credential-looking text, then control characters.
std::string DefaultScrub(std::string_view text);
inline std::function<std::string(std::string_view)> scrubFn = DefaultScrub;
// Adds a value to the process-wide registry of secrets masked in saved output and traces.
void DefaultRegisterSecret(const std::string& value);
inline std::function<void(const std::string&)> registerSecretFn = DefaultRegisterSecret;
// Where trace lines go (standard error by default); nullptr also means standard error.
inline std::ostream* debugW = nullptr;

// Switches the trace of requests, responses and discovery steps for the whole process.
void SetDebug(bool on);
bool DebugEnabled();

// "Vyrna Desktop 2 doesn't appear to be running ..." (code 1).
Error UnreachableError();

// The excerpt of a response body used in messages: trimmed, cut at 200 bytes with "…".
std::string truncateBody(std::string_view body);

// A trace note, "[desktop-debug] " and the formatted text, when the trace is on.
void debugInfoText(const std::string& text);
template <class... A>
void debugInfo(std::string_view format, const A&... a) {
    if (DebugEnabled()) debugInfoText(platform::Sprintf(format, a...));
}

struct RawResponse {
    int status = 0;
    std::string body;
};

class Client : public taskLister {
public:
    const std::string& origin() const { return origin_; }
    const std::string& clientID() const { return clientID_; }

    // One exchange bounded by timeout; no status is judged. body may be null.
    Result<RawResponse> doRaw(const Context& ctx, std::string_view method, std::string_view path,
                              const platform::json::Ordered* body, std::chrono::milliseconds timeout) const;
    // The body of a 2xx answer, or the error the status maps to.
    Result<std::string> doWithTimeout(const Context& ctx, std::string_view method, std::string_view path,
                                      const platform::json::Ordered* body, std::chrono::milliseconds timeout) const;
    Result<std::string> Do(const Context& ctx, std::string_view method, std::string_view path,
                            const platform::json::Ordered* body = nullptr) const {
        return doWithTimeout(ctx, method, path, body, kDefaultTimeout);
    }

    // The API's operations (each with its own time-out). They keep no state and may run in parallel.
    Result<std::vector<DbmsInfo>> ListDbmss(const Context& ctx) const;
    Result<std::vector<DbmsInfo>> ListDbmssInfo(const Context& ctx) const;
    Result<DbmsInfo> GetDbms(const Context& ctx, const std::string& id) const;
    Result<DbmsInfo> CreateDbms(const Context& ctx, const CreateDbmsRequest& req) const;
    Result<DbmsInfo> UpgradeDbms(const Context& ctx, const std::string& id, const std::string& version,
                                 const UpgradeDbmsOptions& opts) const;
    Result<DbmsInfo> DeleteDbms(const Context& ctx, const std::string& id) const;
    Error StartDbms(const Context& ctx, const std::string& id) const;
    Error StopDbms(const Context& ctx, const std::string& id) const;
    Result<std::vector<DbmsVersion>> ListDbmsVersions(const Context& ctx) const;
    // Nothing (no error) when Desktop holds no credentials for the key ("dbms:<id>", "connection:<id>").
    Result<std::optional<Credentials>> GetCredentialsByKey(const Context& ctx, const std::string& key) const;
    Result<std::vector<Connection>> ListConnections(const Context& ctx) const;
    Result<Connection> CreateConnection(const Context& ctx, const ConnectionCreateArgs& args) const;
    Result<Connection> UpdateConnection(const Context& ctx, const std::string& id, const ConnectionUpdateArgs& args) const;
    Result<Connection> DeleteConnection(const Context& ctx, const std::string& id) const;
    Result<std::vector<DbmsPlugin>> ListInstalledPlugins(const Context& ctx, const std::string& dbmsID) const;
    Result<std::vector<DbmsPlugin>> ListAvailablePlugins(const Context& ctx, const std::string& dbmsID) const;
    Result<DbmsPlugin> InstallPlugin(const Context& ctx, const std::string& dbmsID, const std::string& plugin) const;
    Result<std::string> UninstallPlugin(const Context& ctx, const std::string& dbmsID, const std::string& plugin) const;
    Error LoadDump(const Context& ctx, const std::string& dbmsID, const std::string& database,
                   const std::string& sourceFilePath, bool overwrite) const;
    Error UploadDatabase(const Context& ctx, const std::string& dbmsID, const UploadSource& source,
                         const UploadTarget& target) const;
    Result<std::vector<Task>> ListTasks(const Context& ctx) const override;

private:
    Client() = default;
    friend Result<Client> NewClient(const ProbeResult& probe, const std::string& salt);
    Result<std::string> doPlugin(const Context& ctx, std::string_view method, const std::string& path,
                                 const platform::json::Ordered* body, std::chrono::milliseconds timeout) const;

    std::string origin_;
    std::string salt_;
    std::string clientID_;
    std::string token_;
};

// A client with a new identifier and a freshly signed token for this origin and salt.
Result<Client> NewClient(const ProbeResult& probe, const std::string& salt);

// Shared by the API calls and the application-information request.
namespace detail {
// Sends req (headers already set) under a derived context with the time-out and maps transport
// failures; masks `secrets` in the trace besides what the scrubber masks.
Result<RawResponse> exchange(const Context& ctx, platform::http::Request req, std::chrono::milliseconds timeout,
                             const std::vector<std::string>& secrets);
// Maps a status to the body or an error.
Result<std::string> judge(const RawResponse& r);
// The text without white space at either end.
std::string trimSpace(std::string_view s);
}  // namespace detail

}  // namespace vyrnacli::internal::desktopclient
