// Finding the running Desktop API (mDNS, then a loopback port scan) and its local data directory
// with the salt that keys the API token.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/fs/fs.h"
#include "platform/http/http.h"
#include "vyrna-cli/internal/desktopclient/client.h"

namespace vyrnacli::internal::desktopclient {

inline constexpr const char* kMDNSService = "_vyrna-desktop-2._tcp";
inline constexpr const char* kMDNSDomain = "local";
inline constexpr const char* kDNSSDInstance = "Vyrna Desktop 2";
// The scanned range; variables only so that tests can scan ports of their own.
inline int probeFirstPort = 44222;
inline int probeLastPort = 44232;
inline constexpr const char* kProbePath = "/fastify/api-docs";
inline constexpr const char* kSaltFile = "ostrel.secret.key";
inline constexpr std::chrono::milliseconds kMDNSTimeout{750};
inline constexpr std::chrono::milliseconds kDNSSDTimeout{1500};
inline constexpr std::chrono::milliseconds kProbeTimeout{200};

// "desktop: no ostrel server found on ports 44222..44232", returned unwrapped: compare by identity.
const Error& ErrNoDesktop();

// The application's self-description.
struct AppInfo {
    std::string Platform, Version, AppPath, LogsPath, DataPath, CachePath, ConfigPath;
};

// One environment file of the Desktop back end.
struct EnvJSON {
    std::string Name;
    std::string ID;
    bool Active = false;
    std::string Type;
    std::string OstrelDataPath;
    std::string HTTPOrigin;
    std::optional<std::string> ServerConfig;  // the JSON text of "serverConfig" when present
    std::string Path;                         // the file it came from
};

// Outside effects. The browse functions give the advertised port, 0 for none.
int browseDesktopMDNS(const Context& ctx);
int lookupDesktopDNSSD(const Context& ctx);
inline std::function<int(const Context&)> mdnsBrowseFn = browseDesktopMDNS;
inline std::function<int(const Context&)> dnssdLookupFn = lookupDesktopDNSSD;
// Where the mDNS question goes ("host:port"); empty means the multicast groups.
inline std::vector<std::string> mdnsTargets;
inline std::function<std::shared_ptr<const platform::http::Client>()> httpClientFn = [] {
    return std::make_shared<const platform::http::Client>(platform::http::Options{.timeout = kProbeTimeout, .proxyFromEnvironment = false});
};
inline std::function<std::string()> probeHostFn = [] { return std::string("localhost"); };
inline std::function<std::string()> goosFn = [] { return std::string("linux"); };
Result<std::string> DefaultHomeDir();
Result<std::string> DefaultUserConfigDir();
inline std::function<Result<std::string>()> homeDirFn = DefaultHomeDir;
inline std::function<Result<std::string>()> userConfigDirFn = DefaultUserConfigDir;

// The pinned port (0 for none), else an mDNS announcement that answers the probe, else the scan.
Result<ProbeResult> Discover(const Context& ctx, int pinnedPort);
// An announced port that answers the probe, or ErrNoDesktop.
Result<ProbeResult> DiscoverViaMDNS(const Context& ctx);
// Probes the pinned port, or the range 44222..44232 in order when 0.
Result<ProbeResult> ProbePort(const Context& ctx, int pinnedPort);
Result<AppInfo> FetchAppInfo(const Context& ctx, const ProbeResult& probe);
Result<std::string> ResolveDataDir(const Context& ctx, platform::fs::FileSystem& fs, const ProbeResult& probe);
Result<std::string> LoadSalt(platform::fs::FileSystem& fs, const std::string& dataDir);
Result<std::string> EnvConfigDir();
Result<std::vector<EnvJSON>> LoadEnvs(platform::fs::FileSystem& fs);
// The record named `name`, or with an empty name the first active one.
std::optional<EnvJSON> ActiveEnv(const std::vector<EnvJSON>& envs, const std::string& name);

// Internal steps, exposed for tests and the doctor.
std::string origin(int port);
std::string mdnsOrigin(int port);
bool probeOne(const Context& ctx, const std::string& originText);
int parseDNSSDPort(const std::string& line);
Result<std::string> defaultDataDir();

}  // namespace vyrnacli::internal::desktopclient
