/*
 * Tests the desktop client operations against a local fake server. The first test runs a table of
 * calls, checking for each the method, the encoded path under the API prefix, the exact JSON body,
 * the content-type header and the time limit taken from the context deadline. The second test
 * checks decode failures and the third 404 classification on plugin routes. Upload waiting runs
 * against ScriptedTasks, a scripted task lister, with the poll interval swapped down to
 * milliseconds. The last test checks the printed JSON of the output types.
 */
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "common/clierr/clierr.h"
#include "platform/json/json.h"
#include "tests/fakes/desktop/fake_desktop.h"
#include "vyrna-cli/internal/desktopclient/client.h"
#include "vyrna-cli/internal/desktopclient/testing_test.h"

using namespace vyrnacli::internal::desktopclient;
using desktoptest::Swap;
using fakes::desktop::FakeDesktop;
using fakes::desktop::Reply;
using platform::Context;
using platform::Error;
using namespace std::chrono_literals;

namespace {

// The extra "unknown" key shows that keys the decoder does not know are ignored.
const char* kDbms = R"({"id":"d1","name":"Graph","tags":["t"],"metadata":{"k":1},"connectionUri":"vorn://localhost:7687","status":"started","version":"5.1.0","unknown":true})";
const char* kConn = R"({"id":"c1","name":"Remote","connectionUri":"vorn+s://x.example:7687","createdAt":"2025-01-01"})";
const char* kPlugin = R"({"name":"apoc","version":"5","filePath":"/p/apoc.jar","pendingRestart":true})";

// Renders an empty Error as "ok", so success and failure compare as plain strings.
std::string Str(const Error& e) { return e ? e.Message() : "ok"; }

struct Call {
    const char* op;
    std::function<std::string(const Client&)> run;  // "ok" or the error text, plus a summary of the result
    std::string method, target;
    std::optional<std::string> body;  // exact JSON sent; nullopt: no body
    // Expected request limit; the loop accepts a remaining time within 2s below it.
    std::chrono::seconds timeout;
    // Body the fake returns with status 200.
    std::string reply;
    std::string want;
};

}  // namespace

// httpDoFn is swapped for the test's scope with a wrapper that records the time left until the
// context deadline and then forwards to DefaultHttpDo, so the fake still serves every request.
TEST(DesktopOperations, EachCallSendsItsRequestWithItsTimeOut) {
    FakeDesktop fake("salt-ops");
    auto client = NewClient({fake.port(), fake.origin()}, "salt-ops");
    ASSERT_TRUE(client.ok());
    std::vector<std::chrono::milliseconds> limits;
    Swap http(httpDoFn, [&](const Context& ctx, const platform::http::Request& req) {
        limits.push_back(std::chrono::duration_cast<std::chrono::milliseconds>(*ctx.Deadline() - platform::Clock::now()));
        return DefaultHttpDo(ctx, req);
    });
    const Context bg = Context::Background();
    std::vector<Call> calls = {
        {"ListDbmss", [&](const Client& c) { auto r = c.ListDbmss(bg); return r.ok() ? r->at(0).ID + r->at(0).Status : Str(r.error()); },
         "GET", "/dbmss", std::nullopt, 90s, std::string("[") + kDbms + "]", "d1started"},
        {"ListDbmssInfo", [&](const Client& c) { auto r = c.ListDbmssInfo(bg); return r.ok() ? std::to_string(r->size()) : Str(r.error()); },
         "GET", "/dbmss/info", std::nullopt, 90s, "null", "0"},
        {"GetDbms", [&](const Client& c) { auto r = c.GetDbms(bg, "a/b c"); return r.ok() ? r->Name + r->Tags.at(0) : Str(r.error()); },
         "GET", "/dbmss/a%2Fb%20c", std::nullopt, 90s, kDbms, "Grapht"},
        {"GetDbms dots", [&](const Client& c) { auto r = c.GetDbms(bg, ".."); return r.ok() ? r->ID : Str(r.error()); },
         "GET", "/dbmss/%2E%2E", std::nullopt, 90s, kDbms, "d1"},
        {"CreateDbms", [&](const Client& c) { auto r = c.CreateDbms(bg, {"n", "5.1.0", "pw1"}); return r.ok() ? r->ID : Str(r.error()); },
         "POST", "/desktop/dbmss", R"({"name":"n","version":"5.1.0","credentials":"pw1"})", 600s, kDbms, "d1"},
        {"UpgradeDbms none", [&](const Client& c) { auto r = c.UpgradeDbms(bg, "d1", "5.2.0", {}); return r.ok() ? r->ID : Str(r.error()); },
         "POST", "/dbmss/d1/upgrade", R"({"version":"5.2.0"})", 1800s, kDbms, "d1"},
        {"UpgradeDbms options", [&](const Client& c) { auto r = c.UpgradeDbms(bg, "d1", "5.2.0", {false, std::nullopt, "ALL"}); return r.ok() ? r->ID : Str(r.error()); },
         "POST", "/dbmss/d1/upgrade", R"({"version":"5.2.0","options":{"backup":false,"pluginUpgradeMode":"ALL"}})", 1800s, kDbms, "d1"},
        {"DeleteDbms", [&](const Client& c) { auto r = c.DeleteDbms(bg, "d1"); return r.ok() ? r->ID : Str(r.error()); },
         "DELETE", "/dbmss/d1", std::nullopt, 90s, kDbms, "d1"},
        {"StartDbms", [&](const Client& c) { return Str(c.StartDbms(bg, "d1")); },
         "POST", "/dbmss/d1/start", std::nullopt, 90s, "started, not JSON", "ok"},
        {"StopDbms", [&](const Client& c) { return Str(c.StopDbms(bg, "d1")); },
         "POST", "/desktop/dbmss/d1/stop", std::nullopt, 90s, "<html>", "ok"},
        {"ListDbmsVersions", [&](const Client& c) { auto r = c.ListDbmsVersions(bg); return r.ok() ? r->at(0).Dist : Str(r.error()); },
         "GET", "/dbmss/versions", std::nullopt, 90s, R"([{"edition":"enterprise","version":"5","origin":"o","dist":"u"}])", "u"},
        {"GetCredentialsByKey null", [&](const Client& c) { auto r = c.GetCredentialsByKey(bg, "dbms:d1"); return r.ok() ? (r->has_value() ? "some" : "none") : Str(r.error()); },
         "GET", "/credentials/dbms%3Ad1", std::nullopt, 90s, "  null \n", "none"},
        {"GetCredentialsByKey empty", [&](const Client& c) { auto r = c.GetCredentialsByKey(bg, "connection:c1"); return r.ok() && r->has_value() ? "[" + (*r)->Username + (*r)->Password + "]" : "bad"; },
         "GET", "/credentials/connection%3Ac1", std::nullopt, 90s, "{}", "[]"},
        {"GetCredentialsByKey", [&](const Client& c) { auto r = c.GetCredentialsByKey(bg, "dbms:d1"); return r.ok() && r->has_value() ? (*r)->Username + ":" + (*r)->Password : "bad"; },
         "GET", "/credentials/dbms%3Ad1", std::nullopt, 90s, R"({"username":"vyrna","password":"pw"})", "vyrna:pw"},
        {"ListConnections", [&](const Client& c) { auto r = c.ListConnections(bg); return r.ok() ? r->at(0).CreatedAt : Str(r.error()); },
         "GET", "/connections", std::nullopt, 90s, std::string("[") + kConn + "]", "2025-01-01"},
        {"CreateConnection", [&](const Client& c) { auto r = c.CreateConnection(bg, {"n", "vorn://h", "u", "p", ""}); return r.ok() ? r->ID : Str(r.error()); },
         "POST", "/connections", R"({"name":"n","connectionUri":"vorn://h","username":"u","password":"p"})", 90s, kConn, "c1"},
        {"CreateConnection described", [&](const Client& c) { auto r = c.CreateConnection(bg, {"n", "vorn://h", "u", "p", "d"}); return r.ok() ? r->ID : Str(r.error()); },
         "POST", "/connections", R"({"name":"n","connectionUri":"vorn://h","username":"u","password":"p","description":"d"})", 90s, kConn, "c1"},
        {"UpdateConnection name", [&](const Client& c) { ConnectionUpdateArgs a; a.Name = "new"; auto r = c.UpdateConnection(bg, "c1", a); return r.ok() ? r->ID : Str(r.error()); },
         "PATCH", "/connections/c1", R"({"name":"new"})", 90s, kConn, "c1"},
        {"UpdateConnection none", [&](const Client& c) { auto r = c.UpdateConnection(bg, "c1", {}); return r.ok() ? r->ID : Str(r.error()); },
         "PATCH", "/connections/c1", "{}", 90s, kConn, "c1"},
        {"DeleteConnection", [&](const Client& c) { auto r = c.DeleteConnection(bg, "c1"); return r.ok() ? r->Name : Str(r.error()); },
         "DELETE", "/connections/c1", std::nullopt, 90s, kConn, "Remote"},
        {"ListInstalledPlugins", [&](const Client& c) { auto r = c.ListInstalledPlugins(bg, "d1"); return r.ok() ? r->at(0).FilePath : Str(r.error()); },
         "GET", "/dbmss/d1/plugins/installed", std::nullopt, 90s, std::string("[") + kPlugin + "]", "/p/apoc.jar"},
        {"ListAvailablePlugins", [&](const Client& c) { auto r = c.ListAvailablePlugins(bg, "d1"); return r.ok() ? std::to_string(r->at(0).PendingRestart) : Str(r.error()); },
         "GET", "/dbmss/d1/plugins/available", std::nullopt, 90s, std::string("[") + kPlugin + "]", "1"},
        {"InstallPlugin", [&](const Client& c) { auto r = c.InstallPlugin(bg, "d1", "apoc"); return r.ok() ? r->Version : Str(r.error()); },
         "POST", "/dbmss/d1/plugins/install", R"({"pluginName":"apoc"})", 120s, kPlugin, "5"},
        {"UninstallPlugin", [&](const Client& c) { auto r = c.UninstallPlugin(bg, "d1", "apoc"); return r.ok() ? *r : Str(r.error()); },
         "POST", "/dbmss/d1/plugins/uninstall", R"({"pluginName":"apoc"})", 120s, R"({"name":"apoc"})", "apoc"},
        {"LoadDump", [&](const Client& c) { return Str(c.LoadDump(bg, "d1", "my/db", "/tmp/x.dump", true)); },
         "POST", "/dbmss/d1/databases/my%2Fdb/load-dump", R"({"sourceFilePath":"/tmp/x.dump","overwrite":true})", 1800s, "", "ok"},
        {"UploadDatabase", [&](const Client& c) { return Str(c.UploadDatabase(bg, "d1", {"graph"}, {"vorn+s://i.example", "vyrna", "pw", false})); },
         "POST", "/dbmss/d1/databases/upload",
         R"({"source":{"databaseName":"graph"},"target":{"uri":"vorn+s://i.example","username":"vyrna","password":"pw","overwrite":false}})",
         120s, "{}", "ok"},
        {"ListTasks", [&](const Client& c) { auto r = c.ListTasks(bg); return r.ok() ? r->at(0).ID + std::to_string(r->at(0).Status.IsError) : Str(r.error()); },
         "GET", "/tasks", std::nullopt, 90s, R"([{"id":"t1","tags":["db:upload","d1"],"status":{"isLoading":false,"isError":true}}])", "t11"},
    };
    // The fake's log and the recorded limits are cleared per case, so each call must issue exactly
    // one request of its own.
    for (const auto& c : calls) {
        SCOPED_TRACE(c.op);
        fake.clear();
        limits.clear();
        fake.On(c.method, c.target, {200, c.reply});
        EXPECT_EQ(c.run(*client), c.want);
        auto reqs = fake.requests();
        ASSERT_EQ(reqs.size(), 1u);
        EXPECT_EQ(reqs[0].method, c.method);
        // The client adds the "/fastify/api" prefix to every operation path.
        EXPECT_EQ(reqs[0].target, "/fastify/api" + c.target);
        // The fake checks the request's token itself; tokenProblem explains a failure.
        EXPECT_TRUE(reqs[0].tokenValid) << reqs[0].tokenProblem;
        // A JSON content-type is required exactly when a body is sent; bodiless calls must send
        // neither.
        if (c.body) {
            EXPECT_EQ(reqs[0].body, *c.body);
            EXPECT_EQ(reqs[0].headers["content-type"], "application/json");
        } else {
            EXPECT_EQ(reqs[0].body, "");
            EXPECT_FALSE(reqs[0].Has("content-type"));
        }
        ASSERT_EQ(limits.size(), 1u);
        // Time left at send must sit in (timeout-2s, timeout], e.g. between 88s and 90s for a 90s
        // call, which proves each call sets its own limit.
        EXPECT_LE(limits[0], c.timeout);
        EXPECT_GT(limits[0], c.timeout - 2s);
    }
}

// Each bad reply must yield a fatal CLI error (code 1) whose message starts with the
// subject-specific prefix.
TEST(DesktopOperations, DecodingFailuresNameTheirSubject) {
    FakeDesktop fake("s");
    auto client = NewClient({fake.port(), fake.origin()}, "s");
    ASSERT_TRUE(client.ok());
    const Context bg = Context::Background();
    struct Case {
        std::string target, reply;
        std::function<Error()> run;
        std::string prefix;
    } cases[] = {
        {"/dbmss", "{", [&] { return client->ListDbmss(bg).error(); }, "desktop: failed to decode dbms list: "},
        {"/dbmss", std::string(5 << 20, ' ') + "[]", [&] { return client->ListDbmss(bg).error(); }, "desktop: failed to decode dbms list: "},
        {"/dbmss/x", R"({"name":5})", [&] { return client->GetDbms(bg, "x").error(); }, "desktop: failed to decode dbms: "},
        {"/credentials/k", "[1]", [&] { return client->GetCredentialsByKey(bg, "k").error(); }, "desktop: failed to decode credentials: "},
        {"/tasks", R"([{"status":{"isSuccess":"yes"}}])", [&] { return client->ListTasks(bg).error(); }, "desktop: failed to decode task list: "},
        {"/connections", R"({"a":1})", [&] { return client->ListConnections(bg).error(); }, "desktop: failed to decode connection list: "},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.target);
        fake.On("GET", c.target, {200, c.reply});
        Error e = c.run();
        ASSERT_TRUE(e);
        // rfind with position 0 matches only at the start, i.e. a starts-with check.
        EXPECT_EQ(e.Message().rfind(c.prefix, 0), 0u) << e.Message();
        ASSERT_NE(common::clierr::AsCLIError(e), nullptr);
        EXPECT_EQ(common::clierr::AsCLIError(e)->Code, 1);
    }
}

// Each case drives a POST and a GET plugin route through doPlugin with the same status and body.
TEST(DesktopOperations, PluginNotFoundIsClassifiedByTheBody) {
    FakeDesktop fake("s");
    auto client = NewClient({fake.port(), fake.origin()}, "s");
    ASSERT_TRUE(client.ok());
    struct Case {
        int status;
        std::string body;
        const Error* want;  // nullptr: an ordinary status error
    } cases[] = {
        {404, "DBMS d1 does not exist", &ErrDbmsNotFound()},
        {404, "no such Dbms", &ErrDbmsNotFound()},
        {404, "", &ErrPluginNotFound()},
        {404, "plugin apoc unknown", &ErrPluginNotFound()},
        {400, "dbms broken", nullptr},
    };
    for (const auto& c : cases) {
        fake.On("POST", "/dbmss/d1/plugins/install", {c.status, c.body});
        fake.On("GET", "/dbmss/d1/plugins/installed", {c.status, c.body});
        for (Error e : {client->InstallPlugin(Context::Background(), "d1", "apoc").error(),
                        client->ListInstalledPlugins(Context::Background(), "d1").error()}) {
            if (c.want) {
                // Compared against the sentinel instance itself, not by message text.
                EXPECT_TRUE(e == *c.want) << c.body << ": " << e.Message();
            } else {
                // Non-404 statuses skip the classification and get the ordinary status error.
                EXPECT_EQ(e.Message(), "Vyrna Desktop 2 local API returned 400: dbms broken");
            }
        }
    }
}

namespace {

// Answers ListTasks from a script, one list (or failure) per call, the last one repeated.
class ScriptedTasks : public taskLister {
public:
    // The script must not be empty: ListTasks indexes script_.size() - 1 as its last entry.
    explicit ScriptedTasks(std::vector<std::optional<std::vector<Task>>> script) : script_(std::move(script)) {}
    Result<std::vector<Task>> ListTasks(const Context&) const override {
        // Calls past the end reuse the last entry, so the final list or failure repeats for as
        // long as polling lasts.
        size_t i = std::min(calls_++, script_.size() - 1);
        if (!script_[i]) return platform::NewError("list failed");
        return *script_[i];
    }
    size_t calls() const { return calls_; }

private:
    std::vector<std::optional<std::vector<Task>>> script_;
    // mutable so the const ListTasks override can count calls.
    mutable size_t calls_ = 0;
};

// Status flags are given in the order loading, success, error.
Task T(const std::string& id, std::vector<std::string> tags, bool loading, bool success, bool error) {
    return Task{id, std::move(tags), {loading, success, error}};
}

}  // namespace

// Every case passes before = {"old","old-err"}. In the first, polling must outlast the old success
// and the new task's loading phase, needing at least 3 calls. In the last, a DBMS d2 upload, a
// db:load task and a failed listing are all passed over.
TEST(DesktopOperations, UploadWaitSettlesOnlyOnANewTaskOfTheDbms) {
    Swap interval(uploadTaskPollInterval, std::chrono::milliseconds(5));
    const std::vector<std::string> up = {"db:upload", "d1"};
    const Task oldSuccess = T("old", up, false, true, false);
    const Task oldError = T("old-err", up, false, false, true);
    struct Case {
        const char* what;
        std::vector<std::optional<std::vector<Task>>> script;
        std::string want;
        size_t minCalls;
    } cases[] = {
        {"earlier success is not taken for the new upload",
         {std::vector<Task>{oldSuccess}, std::vector<Task>{oldSuccess, T("new", up, true, false, false)},
          std::vector<Task>{oldSuccess, T("new", up, false, true, false)}},
         "ok", 3},
        {"earlier failure is not taken either", {std::vector<Task>{oldError, T("new", up, false, true, false)}}, "ok", 1},
        {"a later matching task that failed decides at once",
         {std::vector<Task>{T("a", up, true, false, false), T("b", {"d1", "db:upload", "x"}, false, false, true)}},
         "Vyrna Desktop 2 reported the database upload failed (task b). Check Desktop's UI for details.", 1},
        {"tasks of other DBMSes and kinds are passed over",
         {std::vector<Task>{T("o1", {"db:upload", "d2"}, false, true, false), T("o2", {"db:load", "d1"}, false, true, false)},
          std::nullopt, std::vector<Task>{T("n", up, false, true, false)}},
         "ok", 3},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        ScriptedTasks tasks(c.script);
        // The 5ms interval from the Swap keeps each case short.
        EXPECT_EQ(Str(WaitForUploadTask(Context::Background(), tasks, "d1", {"old", "old-err"})), c.want);
        EXPECT_GE(tasks.calls(), c.minCalls);
    }

    // ExistingUploadTasks must keep only d1 uploads, successful and failed alike, in list order.
    ScriptedTasks before({std::vector<Task>{oldSuccess, oldError, T("other", {"db:upload", "d2"}, false, true, false)}});
    auto ids = ExistingUploadTasks(Context::Background(), before, "d1");
    ASSERT_TRUE(ids.ok());
    EXPECT_EQ(*ids, (std::vector<std::string>{"old", "old-err"}));
}

// Every listing fails, so only the caller's 200ms deadline ends the wait. At 10ms ticks that is
// about 20 polls; the 5–25 bounds allow for scheduling. The message still names the configured
// limit, not the 200ms.
TEST(DesktopOperations, UploadWaitKeepsPollingThroughFailuresUntilTheLimit) {
    Swap interval(uploadTaskPollInterval, std::chrono::milliseconds(10));
    ScriptedTasks tasks({std::nullopt});
    auto [ctx, cancel] = platform::WithTimeout(Context::Background(), 200ms);
    Error e = WaitForUploadTask(ctx, tasks, "d1", {});
    cancel();
    EXPECT_EQ(Str(e),
              "Vyrna Desktop 2 database upload did not complete within 30m0s. The upload may still be running in "
              "Desktop — check Desktop's UI before retrying.");
    EXPECT_GE(tasks.calls(), 5u);
    EXPECT_LE(tasks.calls(), 25u);
}

// Checks that empty inputs give empty outputs, that empty fields are left out and that fields keep
// their declared order.
TEST(DesktopOperations, PrintedTwinsKeepOrderAndLeaveOutEmptyFields) {
    EXPECT_TRUE(DbmsInfoOutputs({}).empty());
    EXPECT_TRUE(ConnectionOutputs({}).empty());
    EXPECT_TRUE(DbmsPluginOutputs({}).empty());
    DbmsInfo d;
    d.ID = "d1";
    d.Name = "G";
    d.Tags = {"a"};
    // nlohmann::json keeps object keys sorted, so metadata given as z then a prints as a then z.
    d.Metadata = std::make_shared<const platform::json::Value>(nlohmann::json{{"z", 1}, {"a", true}});
    d.Status = "started";
    d.Prerelease = "rc";
    auto outs = DbmsInfoOutputs({d, DbmsInfo{}});
    ASSERT_EQ(outs.size(), 2u);
    EXPECT_EQ(platform::json::Marshal(outs[0].ToJSON()),
              R"({"id":"d1","name":"G","tags":["a"],"metadata":{"a":true,"z":1},"status":"started","prerelease":"rc"})");
    // A default DbmsInfo prints only id and name, as empty strings.
    EXPECT_EQ(platform::json::Marshal(outs[1].ToJSON()), R"({"id":"","name":""})");
    Connection c;
    c.ID = "c";
    c.ConnectionURI = "vorn://h";
    c.ManifestPath = "/m";
    EXPECT_EQ(platform::json::Marshal(ConnectionOutputs({c})[0].ToJSON()),
              R"({"id":"c","name":"","connection_uri":"vorn://h","manifest_path":"/m"})");
    // An empty version is dropped, while file_path and a false pending_restart are still printed.
    EXPECT_EQ(platform::json::Marshal(DbmsPluginOutputs({{"apoc", "", "/f", false}})[0].ToJSON()),
              R"({"name":"apoc","file_path":"/f","pending_restart":false})");
}
