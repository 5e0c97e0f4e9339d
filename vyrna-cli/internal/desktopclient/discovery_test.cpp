/*
 * Exercises discovery against FakeDesktop HTTP servers, a local mDNS responder process, a
 * throwaway dns-sd script and an in-memory file system. Tests replace the header's hooks
 * (mdnsBrowseFn, httpClientFn, goosFn, the scan range and others) through Swap objects and set
 * environment variables through EnvGuard, so no real desktop or network announcement takes part.
 * Assertions cover which port and origin win, how many probes each server receives, the debug
 * trace, and the data-directory, environment and salt lookups.
 */
#include "vyrna-cli/internal/desktopclient/discovery.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <sstream>

#include "common/clierr/clierr.h"
#include "platform/mdns/testdata/responder_process.h"
#include "tests/fakes/desktop/fake_desktop.h"
#include "vyrna-cli/internal/desktopclient/testing_test.h"

using namespace vyrnacli::internal::desktopclient;
using desktoptest::EnvGuard;
using desktoptest::Swap;
using fakes::desktop::FakeDesktop;
using fakes::desktop::Reply;
using platform::Context;
using namespace std::chrono_literals;

namespace {


// Counts only probe requests, so other traffic to the fake does not change the figure.
int Probes(const FakeDesktop& f) {
    int n = 0;
    for (const auto& r : f.requests()) n += r.target == "/fastify/api-docs";
    return n;
}

// The scan covers ten ports below the fake's own and the fake's port last.
struct ScanOverFake {
    // Example: a fake on port 50000 gives a scan of 49990..50000, eleven ports with the fake's
    // last.
    explicit ScanOverFake(int port) : first(probeFirstPort, port - 10), last(probeLastPort, port) {}
    Swap<int> first, last;
};

// Probes with a generous limit, for tests where the 200 ms limit is not the point (a loaded
// machine running the sanitized suite in parallel can be slower than that).
struct PatientProbes {
    Swap<std::function<std::shared_ptr<const platform::http::Client>()>> s{httpClientFn, [] {
        return std::make_shared<const platform::http::Client>(
            platform::http::Options{.timeout = std::chrono::seconds(5), .proxyFromEnvironment = false});
    }};
};

}  // namespace

// With the browse hook returning 0 and goosFn at its linux default, discovery goes straight to the
// scan. The debug trace must then show ten misses, the mDNS failure line and the scan's resolution
// line.
TEST(DesktopDiscovery, ScanFindsTheLastPortOnLocalhostAfterTenMisses) {
    PatientProbes patient;
    FakeDesktop fake("salt");
    fake.On("GET", "/fastify/api-docs", {200, "<html>"});
    ScanOverFake scan(fake.port());
    Swap browse(mdnsBrowseFn, [](const Context&) { return 0; });
    std::ostringstream trace;
    Swap w(debugW, &trace);
    SetDebug(true);
    auto r = Discover(Context::Background(), 0);
    SetDebug(false);
    ASSERT_TRUE(r.ok()) << r.error().Message();
    EXPECT_EQ(r->Port, fake.port());
    EXPECT_EQ(r->Origin, "http://localhost:" + std::to_string(fake.port()));
    std::string t = trace.str();
    size_t misses = 0;
    // Each "-> miss" marks one port that failed its probe.
    for (size_t at = t.find("-> miss"); at != std::string::npos; at = t.find("-> miss", at + 1)) ++misses;
    EXPECT_EQ(misses, 10u) << t;
    EXPECT_NE(t.find("[desktop-debug] mdns no responder\n"), std::string::npos);
    EXPECT_NE(t.find("[desktop-debug] discover: resolved via port scan origin " + r->Origin + "\n"), std::string::npos);
}

TEST(DesktopDiscovery, AnnouncedPortIsUsedOnlyWhenItAnswersTheProbe) {
    PatientProbes patient;
    FakeDesktop desktop("salt");
    desktop.On("GET", "/fastify/api-docs", {200, "docs"});
    FakeDesktop impostor("salt");  // some other local service, announced by a foreign responder
    impostor.On("GET", "/fastify/api-docs", {404, "no"});
    ScanOverFake scan(desktop.port());

    struct Case {
        const char* what;
        int announced;
        int wantPort;
        std::string wantOrigin;
    } cases[] = {
        {"announced desktop", desktop.port(), desktop.port(), desktop.origin("127.0.0.1")},
        {"announced impostor falls back to the scan", impostor.port(), desktop.port(), desktop.origin("localhost")},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        desktop.clear();
        impostor.clear();
        int announced = c.announced;
        Swap browse(mdnsBrowseFn, [announced](const Context&) { return announced; });
        auto r = Discover(Context::Background(), 0);
        ASSERT_TRUE(r.ok()) << r.error().Message();
        EXPECT_EQ(r->Port, c.wantPort);
        EXPECT_EQ(r->Origin, c.wantOrigin);
        // The impostor may receive only the probe and never any other request.
        for (const auto& req : impostor.requests()) EXPECT_EQ(req.target, "/fastify/api-docs");
    }
    Swap browse(mdnsBrowseFn, [&](const Context&) { return impostor.port(); });
    // DiscoverViaMDNS has no scan fallback, so the rejected impostor yields exactly ErrNoDesktop.
    EXPECT_TRUE(DiscoverViaMDNS(Context::Background()).error() == ErrNoDesktop());
}

// The first block announces the pinned port itself, so its single probe uses 127.0.0.1. The second
// announces another server, which is never contacted, while the pinned port is probed once on
// localhost.
TEST(DesktopDiscovery, PinnedPortIsProbedAloneWithTheOriginOfHowItWasFound) {
    PatientProbes patient;
    FakeDesktop pinned("salt");
    pinned.On("GET", "/fastify/api-docs", {200, "docs"});
    FakeDesktop advertised("salt");
    advertised.On("GET", "/fastify/api-docs", {200, "docs"});
    ScanOverFake scan(advertised.port());

    {
        Swap browse(mdnsBrowseFn, [&](const Context&) { return pinned.port(); });
        auto r = Discover(Context::Background(), pinned.port());
        ASSERT_TRUE(r.ok());
        EXPECT_EQ(r->Origin, pinned.origin("127.0.0.1"));
        EXPECT_EQ(Probes(pinned), 1);
    }
    pinned.clear();
    {
        Swap browse(mdnsBrowseFn, [&](const Context&) { return advertised.port(); });
        auto r = Discover(Context::Background(), pinned.port());
        ASSERT_TRUE(r.ok());
        EXPECT_EQ(r->Origin, pinned.origin("localhost"));
        EXPECT_EQ(Probes(pinned), 1);
        EXPECT_EQ(Probes(advertised), 0);  // no range scan either
    }
    // A pinned port answering 404 ends discovery with ErrNoDesktop and does not fall back to mDNS
    // or the scan.
    pinned.On("GET", "/fastify/api-docs", {404, ""});
    Swap browse(mdnsBrowseFn, [](const Context&) { return 0; });
    EXPECT_TRUE(Discover(Context::Background(), pinned.port()).error() == ErrNoDesktop());
}

// The redirect ends at /elsewhere, which answers 200, so it is a hit. The 1500 ms reply exceeds
// the 1000 ms client limit used here, so it is a miss.
TEST(DesktopDiscovery, ProbeJudgesOnlyTheFinalStatus) {
    FakeDesktop fake("salt");
    fake.On("GET", "/elsewhere", {200, "ok"});
    struct Case {
        Reply reply;
        bool hit;
    } cases[] = {
        {{200, "x"}, true},
        {{404, "x"}, false},
        {{500, "x"}, false},
        {{302, "", 0ms, 0ms, "text/plain", {{"Location", "/elsewhere"}}}, true},
        {{200, "late", 1500ms}, false},  // past the limit of a probe
    };
    // A wider limit than the real 200 ms, so that a loaded machine's slow answers still count.
    Swap client(httpClientFn, [] {
        return std::make_shared<const platform::http::Client>(
            platform::http::Options{.timeout = 1000ms, .proxyFromEnvironment = false});
    });
    for (const auto& c : cases) {
        fake.On("GET", "/fastify/api-docs", c.reply);
        EXPECT_EQ(probeOne(Context::Background(), fake.origin()), c.hit) << c.reply.status;
    }
}

// Canceled before discovery starts, so the scan's context check returns platform::Canceled before
// any port is probed.
TEST(DesktopDiscovery, EndedContextStopsTheScanWithItsOwnError) {
    auto [ctx, cancel] = platform::WithCancel(Context::Background());
    cancel();
    Swap browse(mdnsBrowseFn, [](const Context&) { return 0; });
    auto r = Discover(ctx, 0);
    ASSERT_FALSE(r.ok());
    EXPECT_TRUE(r.error() == platform::Canceled());
}

// Runs the responder in four modes against port 44232. Full and split must yield the port, zero
// and silent must yield 0, and each case must finish within two seconds, given the 750 ms browse
// limit.
TEST(DesktopDiscovery, BrowseReadsTheAnnouncementWithinItsTimeLimit) {
    struct Case {
        const char* mode;
        int want;
    } cases[] = {{"full", 44232}, {"split", 44232}, {"zero", 0}, {"silent", 0}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.mode);
        mdnstest::Responder r("_vyrna-desktop-2._tcp.local.", "Vyrna Desktop 2", 44232, c.mode);
        // Points the query at this responder instead of the multicast groups.
        Swap targets(mdnsTargets, std::vector<std::string>{r.target()});
        auto t0 = std::chrono::steady_clock::now();
        EXPECT_EQ(browseDesktopMDNS(Context::Background()), c.want);
        EXPECT_LT(std::chrono::steady_clock::now() - t0, 2000ms);
    }
}

// Multicast finds nothing on all three systems, yet the DNS-SD hook runs only once, for darwin.
TEST(DesktopDiscovery, DNSSDIsAskedOnlyOnMacOS) {
    int asked = 0;
    Swap browse(mdnsBrowseFn, [](const Context&) { return 0; });
    // The comma expression counts the call and still reports no port.
    Swap dnssd(dnssdLookupFn, [&](const Context&) { return ++asked, 0; });
    for (const char* os : {"linux", "windows", "darwin"}) {
        Swap goos(goosFn, [os] { return std::string(os); });
        EXPECT_TRUE(DiscoverViaMDNS(Context::Background()).error() == ErrNoDesktop());
    }
    EXPECT_EQ(asked, 1);
}

// The cases are a full tool line, extra spaces with a tab after the port, an empty port, port 0,
// non-digits, a line without the marker, and a marker with no colon.
TEST(DesktopDiscovery, ParseDNSSDPort) {
    struct Case {
        std::string line;
        int port;
    } cases[] = {
        {"12:00:00.000  Vyrna\\032Desktop\\0322._vyrna-desktop-2._tcp.local. can be reached at host.local.:44222 "
         "(interface 1)",
         44222},
        {"can be reached at   h.local.:44230\tflags", 44230},
        {"can be reached at h.local.:", 0},
        {"can be reached at h.local.:0 more", 0},
        {"can be reached at h.local.:12ab", 0},
        {"no marker h.local.:44222", 0},
        {"can be reached at 44222", 0},
    };
    for (const auto& c : cases) EXPECT_EQ(parseDNSSDPort(c.line), c.port) << c.line;
}

// The fake tool prints its arguments, then a port line, then sleeps five seconds. Getting 44225 in
// under a second shows the reader stops at the first port line and kills the child rather than
// waiting for it.
TEST(DesktopDiscovery, DNSSDToolIsReadUntilAPortLine) {
    char dir[] = "/tmp/dnssd-XXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    std::string tool = std::string(dir) + "/dns-sd";
    {
        std::ofstream f(tool);
        f << "#!/bin/sh\necho \"args: $*\"\necho 'x can be reached at h.local.:44225 (interface 4)'\nsleep 5\n";
    }
    chmod(tool.c_str(), 0755);
    // PATH holds only the temporary directory, so this script is the only dns-sd found.
    EnvGuard path("PATH", dir);
    auto t0 = std::chrono::steady_clock::now();
    EXPECT_EQ(lookupDesktopDNSSD(Context::Background()), 44225);
    EXPECT_LT(std::chrono::steady_clock::now() - t0, 1s);
    unlink(tool.c_str());
    // With the script removed, no dns-sd is on PATH, which yields 0.
    EXPECT_EQ(lookupDesktopDNSSD(Context::Background()), 0);
    rmdir(dir);
}

// Writes b.json (beta, active), a.json (alpha, active), c.JSON and a broken d.json, then walks
// ResolveDataDir through each source. The app answers /from/app, and appRequests checks whether
// /info/app was asked.
TEST(DesktopDiscovery, DataDirectoryOrder) {
    FakeDesktop fake("salt");
    fake.On("GET", "/fastify/api/info/app", {200, "{\"platform\":\"linux\",\"dataPath\":\"/from/app\"}"});
    auto memfs = platform::fs::NewMemFs();
    Swap cfg(userConfigDirFn, [] { return platform::Result<std::string>(std::string("/cfg")); });
    Swap home(homeDirFn, [] { return platform::Result<std::string>(std::string("/home/u")); });
    ASSERT_FALSE(memfs->MkdirAll("/cfg/vyrna-ostrel/environments", 0755));
    ASSERT_FALSE(memfs->WriteFile("/cfg/vyrna-ostrel/environments/b.json",
                                  "{\"name\":\"beta\",\"active\":true,\"ostrelDataPath\":\"/env/beta\"}", 0600));
    ASSERT_FALSE(memfs->WriteFile("/cfg/vyrna-ostrel/environments/a.json",
                                  "{\"name\":\"alpha\",\"active\":true,\"ostrelDataPath\":\"/env/alpha\"}", 0600));
    ASSERT_FALSE(memfs->WriteFile("/cfg/vyrna-ostrel/environments/c.JSON",
                                  "{\"name\":\"upper\",\"active\":true,\"ostrelDataPath\":\"/env/upper\"}", 0600));
    ASSERT_FALSE(memfs->WriteFile("/cfg/vyrna-ostrel/environments/d.json", "{broken", 0600));

    const ProbeResult withApp{fake.port(), fake.origin()};
    // A blank variable trims to empty and falls through to the app, which costs one request. With
    // no origin the app is skipped and alpha wins as the first active file listed. An unknown
    // name, or one found only in c.JSON, falls to the default directory rather than to any active
    // environment.
    struct Case {
        const char* what;
        const char* dataPath;
        const char* envName;
        ProbeResult probe;
        std::string want;
        int appRequests;
    } cases[] = {
        {"data path variable", " /opt/desk ", nullptr, withApp, "/opt/desk/Application/Data", 0},
        {"blank variable is ignored", "   ", nullptr, withApp, "/from/app", 1},
        {"no origin: active environment, first by name", nullptr, nullptr, {}, "/env/alpha", 0},
        {"named environment", nullptr, "beta", {}, "/env/beta", 0},
        {"unknown environment: default, not the active one", nullptr, "gamma", {}, "/home/u/.config/vyrna-desktop/Application/Data", 0},
        {"upper-case extension is not read", nullptr, "upper", {}, "/home/u/.config/vyrna-desktop/Application/Data", 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        fake.clear();
        EnvGuard dp("VYRNA_DESKTOP_DATA_PATH", c.dataPath);
        EnvGuard en("VYRNA_DESKTOP_ENV", c.envName);
        auto dir = ResolveDataDir(Context::Background(), *memfs, c.probe);
        ASSERT_TRUE(dir.ok()) << dir.error().Message();
        EXPECT_EQ(*dir, c.want);
        EXPECT_EQ(static_cast<int>(fake.requests().size()), c.appRequests);
    }
    auto envs = LoadEnvs(*memfs);
    ASSERT_TRUE(envs.ok());
    // Only a.json and b.json decode: c.JSON lacks the lower-case extension and d.json is broken.
    ASSERT_EQ(envs->size(), 2u);
    // a.json comes first in the listing, which is why alpha is the first active environment above.
    EXPECT_EQ((*envs)[0].Path, "/cfg/vyrna-ostrel/environments/a.json");
    EXPECT_FALSE(ActiveEnv({}, "").has_value());
}

// Checks the per-OS paths built from /cfg and /h, and that a home-directory error passes through
// defaultDataDir unchanged.
TEST(DesktopDiscovery, DefaultDirectoriesByOperatingSystem) {
    Swap cfg(userConfigDirFn, [] { return platform::Result<std::string>(std::string("/cfg")); });
    Swap home(homeDirFn, [] { return platform::Result<std::string>(std::string("/h")); });
    struct Case {
        const char* os;
        const char* data;
        const char* envs;
    } cases[] = {
        {"linux", "/h/.config/vyrna-desktop/Application/Data", "/cfg/vyrna-ostrel/environments"},
        {"darwin", "/h/Library/Application Support/vyrna-desktop/Application/Data", nullptr},
        {"windows", "/h/.VyrnaDesktop2/Data", "/cfg/Vyrna/Ostrel/Config/environments"},
    };
    for (const auto& c : cases) {
        Swap goos(goosFn, [&] { return std::string(c.os); });
        EXPECT_EQ(*defaultDataDir(), c.data);
        // darwin's environment path depends on the build's app ID, so it is not compared.
        if (c.envs) {
            EXPECT_EQ(*EnvConfigDir(), c.envs);
        }
    }
    Swap noHome(homeDirFn, [] { return platform::Result<std::string>(platform::NewError("no home")); });
    EXPECT_EQ(defaultDataDir().error().Message(), "no home");
}

// /info/app must be fetched without token headers and must accept partial JSON with unknown keys.
// A wrongly typed field must give the decode error, and 401 must map to CLI error code 4. The salt
// must come back trimmed, and a missing salt file must keep its not-exist cause without becoming a
// CLI error.
TEST(DesktopDiscovery, AppInfoAndSalt) {
    FakeDesktop fake("salt");
    fake.On("GET", "/fastify/api/info/app", {200, "{\"version\":\"2.1.0\",\"dataPath\":\"/d\",\"extra\":1}"});
    auto info = FetchAppInfo(Context::Background(), {fake.port(), fake.origin()});
    ASSERT_TRUE(info.ok()) << info.error().Message();
    EXPECT_EQ(info->Version, "2.1.0");
    auto req = fake.requests().at(0);
    EXPECT_FALSE(req.Has("x-api-token"));
    EXPECT_FALSE(req.Has("x-client-id"));
    EXPECT_EQ(req.headers["accept"], "application/json");

    fake.On("GET", "/fastify/api/info/app", {200, "{\"version\":7}"});
    info = FetchAppInfo(Context::Background(), {fake.port(), fake.origin()});
    ASSERT_FALSE(info.ok());
    EXPECT_EQ(info.error().Message().rfind("desktop: failed to decode /info/app: ", 0), 0u) << info.error().Message();
    fake.On("GET", "/fastify/api/info/app", {401, ""});
    EXPECT_EQ(common::clierr::AsCLIError(FetchAppInfo(Context::Background(), {fake.port(), fake.origin()}).error())->Code, 4);

    auto memfs = platform::fs::NewMemFs();
    ASSERT_FALSE(memfs->MkdirAll("/data", 0755));
    ASSERT_FALSE(memfs->WriteFile("/data/ostrel.secret.key", "  the-salt\n", 0600));
    EXPECT_EQ(*LoadSalt(*memfs, "/data"), "the-salt");
    auto missing = LoadSalt(*memfs, "/nowhere");
    ASSERT_FALSE(missing.ok());
    EXPECT_EQ(missing.error().Message().rfind("desktop: reading ostrel salt at \"/nowhere/ostrel.secret.key\": ", 0), 0u)
        << missing.error().Message();
    EXPECT_TRUE(platform::fs::IsNotExist(missing.error()));
    EXPECT_EQ(common::clierr::AsCLIError(missing.error()), nullptr);
}
