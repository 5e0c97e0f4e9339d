#include "vyrna-cli/internal/desktopclient/discovery.h"

#include <fcntl.h>
#include <poll.h>
#include <pwd.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <condition_variable>
#include <cstdlib>
#include <deque>
#include <mutex>
#include <thread>

#include "buildinfo.h"
#include "common/clierr/clierr.h"
#include "platform/mdns/mdns.h"
#include "vyrna-cli/internal/desktopclient/decode.h"

// Handed to posix_spawn so the dns-sd child gets this process's environment.
extern char** environ;

namespace vyrnacli::internal::desktopclient {

namespace fs = platform::fs;
namespace http = platform::http;
using platform::Errorf;
using platform::Sprintf;

namespace {


// An unset variable and a set but empty one both come back as "", so callers treat them alike.
std::string Getenv(const char* name) {
    const char* v = std::getenv(name);
    return v ? v : "";
}

// The port announced by mDNS (or, on macOS, the DNS-SD tool); 0 for none. Not yet trusted.
int advertisedPort(const Context& ctx) {
    if (int port = mdnsBrowseFn(ctx); port > 0) {
        debugInfo("mdns multicast advertised port %d", port);
        return port;
    }
    // DNS-SD is tried only when goosFn reports darwin and multicast found nothing; elsewhere a
    // silent network gives 0 at once.
    if (goosFn() == "darwin") {
        if (int port = dnssdLookupFn(ctx); port > 0) {
            debugInfo("dns-sd advertised port %d", port);
            return port;
        }
    }
    debugInfo("mdns no responder");
    return 0;
}

// Any host on the network can announce the service; only a port that answers our probe on the
// loopback origin is used, so an announcement cannot steer the token to some other local listener.
bool announcedPortAnswers(const Context& ctx, int port) {
    if (probeOne(ctx, mdnsOrigin(port))) return true;
    debugInfo("mdns advertised port %d did not answer the probe", port);
    return false;
}

Result<ProbeResult> discoverPinned(const Context& ctx, int pinned) {
    if (advertisedPort(ctx) == pinned && announcedPortAnswers(ctx, pinned)) return ProbeResult{pinned, mdnsOrigin(pinned)};
    return ProbePort(ctx, pinned);
}

}  // namespace

// A function-local static, so every call returns the same object and errors can be compared by
// identity.
const Error& ErrNoDesktop() {
    static const Error e = platform::NewError("desktop: no ostrel server found on ports 44222..44232");
    return e;
}

// Scan and pinned probes use probeHostFn's host (localhost by default), while checked
// announcements use the numeric loopback. This keeps the discovery paths apart in the result.
std::string origin(int port) { return Sprintf("http://%s:%d", probeHostFn(), port); }
std::string mdnsOrigin(int port) { return Sprintf("http://127.0.0.1:%d", port); }

// A pinned port never falls through to mDNS or the scan; its failure is returned as is.
Result<ProbeResult> Discover(const Context& ctx, int pinnedPort) {
    if (pinnedPort != 0) {
        auto r = discoverPinned(ctx, pinnedPort);
        if (r.ok()) debugInfo("discover: resolved pinned port origin %s", r->Origin);
        return r;
    }
    if (auto r = DiscoverViaMDNS(ctx); r.ok()) {
        debugInfo("discover: resolved via mdns origin %s", r->Origin);
        return r;
    }
    // Reached on any DiscoverViaMDNS failure; the scan's result, a context error included, is what
    // the caller sees.
    auto r = ProbePort(ctx, 0);
    if (r.ok()) debugInfo("discover: resolved via port scan origin %s", r->Origin);
    return r;
}

Result<ProbeResult> DiscoverViaMDNS(const Context& ctx) {
    int port = advertisedPort(ctx);
    if (port <= 0 || !announcedPortAnswers(ctx, port)) return ErrNoDesktop();
    return ProbeResult{port, mdnsOrigin(port)};
}

Result<ProbeResult> ProbePort(const Context& ctx, int pinnedPort) {
    if (pinnedPort != 0) {
        if (probeOne(ctx, origin(pinnedPort))) return ProbeResult{pinnedPort, origin(pinnedPort)};
        return ErrNoDesktop();
    }
    // Ports are tried in ascending order and the first to answer 200 wins; the default range means
    // at most eleven probes.
    for (int port = probeFirstPort; port <= probeLastPort; ++port) {
        // Checked before each probe, so a canceled or expired context ends the scan with its own
        // error instead of ErrNoDesktop.
        if (Error err = ctx.Err()) return err;
        if (probeOne(ctx, origin(port))) return ProbeResult{port, origin(port)};
    }
    return ErrNoDesktop();
}

bool probeOne(const Context& ctx, const std::string& originText) {
    const std::string url = originText + kProbePath;
    debugInfo("probe GET %s", url);
    // Anything other than a plain http origin is a miss without any request.
    if (!url.starts_with("http://")) return false;
    http::Request req;
    req.method = "GET";
    req.url = url;
    req.bodySink = [](std::string_view) { return true; };  // only the status matters
    req.maxBodyBytes = 0;
    // The client from httpClientFn carries the probe time limit (kProbeTimeout by default). A slow
    // or closed port therefore becomes a transport error and counts as a miss.
    auto res = httpClientFn()->Do(ctx, req);
    if (!res.ok()) {
        debugInfo("probe %s -> miss: %s", url, res.error().Message());
        return false;
    }
    debugInfo("probe %s -> %d", url, res->status);
    // Only the final status counts: a redirect ending in 200 is a hit, while 404 or 500 is a miss.
    return res->status == 200;
}

// Runs the mDNS query on its own thread and waits on a shared queue. It stops at the first
// positive port, at the end of the query, or at the kMDNSTimeout deadline, whichever comes first,
// and returns 0 when no port was found.
int browseDesktopMDNS(const Context& ctx) {
    struct Shared {
        std::mutex mu;
        std::condition_variable cv;
        std::deque<int> ports;
        bool done = false;
    };
    // Held through shared_ptr because the onEntry callback, copied into params and again into the
    // thread, and the thread itself all touch it.
    auto shared = std::make_shared<Shared>();
    auto [bctx, cancel] = platform::WithTimeout(ctx, kMDNSTimeout);

    platform::mdns::QueryParams params;
    params.service = kMDNSService;
    params.domain = kMDNSDomain;
    params.timeout = kMDNSTimeout;
    params.enableIPv4 = params.enableIPv6 = true;
    params.wantUnicastResponse = false;
    params.targets = mdnsTargets;
    params.onEntry = [shared](const platform::mdns::ServiceEntry& e) {
        std::lock_guard<std::mutex> lock(shared->mu);
        // Announcements that arrive while four wait unread are dropped; each arrival wakes the
        // waiting loop.
        if (shared->ports.size() < 4) shared->ports.push_back(e.port);  // the results queue holds 4
        shared->cv.notify_all();
    };
    std::thread query([shared, qctx = bctx, params] {
        (void)platform::mdns::Query(qctx, params);  // the browser's own failures mean "nothing found"
        std::lock_guard<std::mutex> lock(shared->mu);
        shared->done = true;
        shared->cv.notify_all();
    });

    int found = 0;
    {
        std::unique_lock<std::mutex> lock(shared->mu);
        while (true) {
            if (!shared->ports.empty()) {
                int port = shared->ports.front();
                shared->ports.pop_front();
                // Entries with a port of 0 or less are discarded and the next is read, so an
                // announced 0 never counts as found.
                if (port > 0) {
                    found = port;
                    break;
                }
                continue;
            }
            // Queued entries are drained before completion is honored, so a port that arrived just
            // before the query ended is still taken.
            if (shared->done || bctx.Done()) break;
            // The 20 ms bound lets the loop see bctx's deadline even when no notification comes.
            shared->cv.wait_for(lock, std::chrono::milliseconds(20));
        }
    }
    // Canceling before the join makes the query return as soon as a port is found, instead of
    // running its full timeout. The join keeps the thread from outliving this call.
    cancel();
    query.join();
    return found;
}

// Example: "… can be reached at h.local.:44230\tflags" is trimmed after the marker, cut at the tab
// to "h.local.:44230", and the digits after the last colon give 44230. A missing marker or colon,
// an empty or non-digit suffix, or a zero yields 0.
int parseDNSSDPort(const std::string& line) {
    static const std::string kMarker = "can be reached at ";
    auto at = line.find(kMarker);
    if (at == std::string::npos) return 0;
    std::string rest = detail::trimSpace(std::string_view(line).substr(at + kMarker.size()));
    rest = rest.substr(0, rest.find_first_of(" \t"));
    auto colon = rest.rfind(':');
    if (colon == std::string::npos) return 0;
    std::string digits = rest.substr(colon + 1);
    // At most nine digits keeps std::stoi inside int range, so it cannot throw out_of_range.
    if (digits.empty() || digits.size() > 9) return 0;
    for (char c : digits)
        if (c < '0' || c > '9') return 0;
    int port = std::stoi(digits);
    return port > 0 ? port : 0;
}

// Searches PATH for an executable dns-sd and runs it with -L on the service instance. Its stdout
// is read through a pipe until a line yields a port, the output ends or kDNSSDTimeout passes, and
// the child is then killed and reaped. Any failure gives 0.
int lookupDesktopDNSSD(const Context& ctx) {
    // Only the tool on the search path; a missing tool means nothing found.
    std::string tool;
    const std::string searchPath = Getenv("PATH");
    for (std::string_view path = searchPath; !path.empty();) {
        auto sep = path.find(':');
        std::string dir(path.substr(0, sep));
        path = sep == std::string_view::npos ? std::string_view() : path.substr(sep + 1);
        // Empty PATH entries are skipped, not taken as the current directory.
        if (dir.empty()) continue;
        std::string candidate = dir + "/dns-sd";
        if (access(candidate.c_str(), X_OK) == 0) {
            tool = candidate;
            break;
        }
    }
    if (tool.empty()) return 0;

    auto [lctx, cancel] = platform::WithTimeout(ctx, kDNSSDTimeout);
    int fds[2];
    // O_CLOEXEC keeps both pipe ends out of the child, apart from the write end duplicated onto
    // its stdout.
    if (pipe2(fds, O_CLOEXEC) != 0) {
        cancel();
        return 0;
    }
    std::vector<std::string> args = {tool, "-L", kDNSSDInstance, kMDNSService};
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, fds[1], 1);
    pid_t pid = -1;
    int rc = posix_spawn(&pid, tool.c_str(), &fa, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&fa);
    // The parent's copy of the write end must be closed, or read would never see end of file once
    // the child exits.
    close(fds[1]);
    int port = 0;
    if (rc == 0) {
        std::string pending;
        char buf[4096];
        bool eof = false;
        while (port == 0 && !eof && !lctx.Done()) {
            pollfd p{fds[0], POLLIN, 0};
            // A 20 ms poll lets the loop recheck lctx's deadline while the tool is silent;
            // timeouts and poll errors simply loop again.
            if (poll(&p, 1, 20) <= 0) continue;
            ssize_t n = read(fds[0], buf, sizeof buf);
            if (n <= 0) {
                eof = true;
                break;
            }
            pending.append(buf, static_cast<size_t>(n));
            // Complete lines are parsed and consumed one at a time, stopping at the first line
            // that yields a port.
            for (auto nl = pending.find('\n'); nl != std::string::npos; nl = pending.find('\n')) {
                port = parseDNSSDPort(pending.substr(0, nl));
                pending.erase(0, nl + 1);
                if (port) break;
            }
            if (pending.size() > 64 * 1024) pending.clear();  // lines are at most 64 KiB
        }
        // A last line without a newline is parsed only after the output has ended.
        if (port == 0 && eof && !pending.empty()) port = parseDNSSDPort(pending);
        // The tool may still be running, so it is killed outright and then reaped with waitpid.
        kill(pid, SIGKILL);
        int st;
        waitpid(pid, &st, 0);
    }
    close(fds[0]);
    cancel();
    return port;
}

// Sends only an Accept header through detail::exchange, and errors from exchange and judge are
// returned unchanged. The seven string fields are read with o.Str, stopping at the first error.
Result<AppInfo> FetchAppInfo(const Context& ctx, const ProbeResult& probe) {
    http::Request req;
    req.method = "GET";
    req.url = probe.Origin + "/fastify/api/info/app";
    req.headers.push_back({"Accept", "application/json"});
    auto raw = detail::exchange(ctx, std::move(req), kDefaultTimeout, {});
    if (!raw.ok()) return raw.error();
    auto body = detail::judge(*raw);
    if (!body.ok()) return body.error();
    auto info = decode::One<AppInfo>(*body, [](decode::Object& o, AppInfo* a) {
        for (auto [key, field] : {std::pair{"platform", &a->Platform}, {"version", &a->Version}, {"appPath", &a->AppPath},
                                  {"logsPath", &a->LogsPath}, {"dataPath", &a->DataPath}, {"cachePath", &a->CachePath},
                                  {"configPath", &a->ConfigPath}})
            if (Error e = o.Str(key, field)) return e;
        return Error();
    });
    // A decoding failure becomes a fatal CLI error carrying the decoder's message.
    if (!info.ok())
        return Error(common::clierr::NewFatalError("desktop: failed to decode /info/app: %s", info.error().Message()));
    return info;
}

Result<std::string> DefaultHomeDir() {
    if (std::string home = Getenv("HOME"); !home.empty()) return home;
    // With no usable $HOME, the password entry for the real user ID is used, and an empty pw_dir
    // counts as missing.
    if (passwd* pw = getpwuid(getuid()); pw && pw->pw_dir && *pw->pw_dir) return std::string(pw->pw_dir);
    return platform::NewError("$HOME is not defined");
}

Result<std::string> DefaultUserConfigDir() {
    if (std::string xdg = Getenv("XDG_CONFIG_HOME"); !xdg.empty()) {
        // A relative value is an error, not a reason to fall back to $HOME.
        if (!fs::IsAbs(xdg)) return platform::NewError("path in $XDG_CONFIG_HOME is relative");
        return xdg;
    }
    std::string home = Getenv("HOME");
    if (home.empty()) return platform::NewError("neither $XDG_CONFIG_HOME nor $HOME are defined");
    return fs::Join({home, ".config"});
}

// Example: with home /h, darwin gives /h/Library/Application
// Support/vyrna-desktop/Application/Data, windows /h/.VyrnaDesktop2/Data, and any other goosFn
// value /h/.config/vyrna-desktop/Application/Data.
Result<std::string> defaultDataDir() {
    auto home = homeDirFn();
    if (!home.ok()) return home.error();
    const std::string os = goosFn();
    if (os == "darwin") return fs::Join({*home, "Library", "Application Support", "vyrna-desktop", "Application", "Data"});
    if (os == "windows") return fs::Join({*home, ".VyrnaDesktop2", "Data"});
    return fs::Join({*home, ".config", "vyrna-desktop", "Application", "Data"});
}

// Tries four sources in order and returns the first that gives a path; only the last,
// defaultDataDir, can return an error.
Result<std::string> ResolveDataDir(const Context& ctx, fs::FileSystem& fsys, const ProbeResult& probe) {
    // The variable is trimmed, so a blank value is ignored. A set value is the install root, to
    // which Application/Data is added: " /opt/desk " gives /opt/desk/Application/Data.
    if (std::string p = detail::trimSpace(Getenv("VYRNA_DESKTOP_DATA_PATH")); !p.empty()) return fs::Join({p, "Application", "Data"});
    if (!probe.Origin.empty()) {
        // A failed /info/app request or an empty dataPath falls silently through to the
        // environment files.
        if (auto info = FetchAppInfo(ctx, probe); info.ok() && !info->DataPath.empty()) return info->DataPath;
    }
    if (auto envs = LoadEnvs(fsys); envs.ok()) {
        // With VYRNA_DESKTOP_ENV set, only an environment of that name qualifies, even when
        // another is active.
        if (auto env = ActiveEnv(*envs, detail::trimSpace(Getenv("VYRNA_DESKTOP_ENV"))); env && !env->OstrelDataPath.empty())
            return env->OstrelDataPath;
    }
    return defaultDataDir();
}

Result<std::string> LoadSalt(fs::FileSystem& fsys, const std::string& dataDir) {
    const std::string path = fs::Join({dataDir, kSaltFile});
    auto content = fsys.ReadFile(path);
    // %w keeps the read error inside, so fs::IsNotExist still holds on the result.
    if (!content.ok()) return Errorf("desktop: reading ostrel salt at %q: %w", path, content.error());
    return detail::trimSpace(*content);
}

// Example: with config dir /cfg, linux gives /cfg/vyrna-ostrel/environments and windows
// /cfg/Vyrna/Ostrel/Config/environments; darwin's path uses the build's back-end app ID.
Result<std::string> EnvConfigDir() {
    auto dir = userConfigDirFn();
    if (!dir.ok()) return dir.error();
    const std::string os = goosFn();
    if (os == "darwin") return fs::Join({*dir, buildinfo::kDesktopBackendAppID, "Config", "environments"});
    if (os == "windows") return fs::Join({*dir, "Vyrna", "Ostrel", "Config", "environments"});
    return fs::Join({*dir, "vyrna-ostrel", "environments"});
}

Result<std::vector<EnvJSON>> LoadEnvs(fs::FileSystem& fsys) {
    auto dir = EnvConfigDir();
    if (!dir.ok()) return dir.error();
    auto entries = fsys.ReadDir(*dir);
    if (!entries.ok()) {
        // A missing directory means no environments, not a failure.
        if (fs::IsNotExist(entries.error())) return std::vector<EnvJSON>{};
        return entries.error();
    }
    std::vector<EnvJSON> out;
    for (const auto& e : *entries) {
        auto dot = e.name.rfind('.');
        // Only names ending in the lower-case ".json" count, so c.JSON and directories are
        // skipped.
        if (e.isDir || dot == std::string::npos || e.name.substr(dot) != ".json") continue;
        const std::string path = fs::Join({*dir, e.name});
        auto text = fsys.ReadFile(path);
        // Unreadable files are skipped like undecodable ones, so one bad file does not hide the
        // rest.
        if (!text.ok()) continue;
        auto env = decode::One<EnvJSON>(*text, [](decode::Object& o, EnvJSON* r) {
            Error e;
            // The chain stops at the first accessor that fails and returns its error.
            if ((e = o.Str("name", &r->Name)) || (e = o.Str("id", &r->ID)) || (e = o.Bool("active", &r->Active)) ||
                (e = o.Str("type", &r->Type)) || (e = o.Str("ostrelDataPath", &r->OstrelDataPath)) ||
                (e = o.Str("httpOrigin", &r->HTTPOrigin)) || (e = o.Any("serverConfig", &r->ServerConfig)))
                return e;
            return Error();
        });
        if (!env.ok()) continue;  // an unreadable file is skipped without a message
        env->Path = path;
        out.push_back(std::move(*env));
    }
    // The order follows fsys.ReadDir, and this order decides which active environment ActiveEnv
    // sees first.
    return out;
}

std::optional<EnvJSON> ActiveEnv(const std::vector<EnvJSON>& envs, const std::string& name) {
    for (const auto& e : envs)
        if (name.empty() ? e.Active : e.Name == name) return e;
    return std::nullopt;
}

}  // namespace vyrnacli::internal::desktopclient
