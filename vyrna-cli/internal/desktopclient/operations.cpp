/*
 * Implements the desktop client's HTTP operations. Each Client method builds its path with
 * PathSegment and, for writes, an ordered JSON body, then sends it through doWithTimeout (or
 * doPlugin for plugin routes) with a per-operation time limit. The reply text goes to DecodeOne,
 * DecodeList or Discard: transport and status errors pass through unchanged, and a reply that
 * fails to decode becomes a fatal error naming what was being decoded. Uploads are followed
 * through the task list: ExistingUploadTasks snapshots the matching task IDs, and
 * WaitForUploadTask polls until a task outside that snapshot succeeds or fails. The *Output types
 * turn decoded records into snake_case JSON for printing.
 */
#include <algorithm>
#include <set>

#include "common/clierr/clierr.h"
#include "vyrna-cli/internal/desktopclient/client.h"
#include "vyrna-cli/internal/desktopclient/decode.h"

namespace vyrnacli::internal::desktopclient {

using common::clierr::NewFatalError;
using Ordered = platform::json::Ordered;
using namespace std::chrono_literals;

namespace {

// Request time limits. 90s covers reads and quick actions, 120s plugin install/uninstall and
// upload, 600s DBMS creation, and 1800s upgrade and dump loading, the calls that can run longest.
constexpr std::chrono::milliseconds k90s = 90s, k120s = 120s, k600s = 600s, k1800s = 1800s;

// Used by doPlugin to find "dbms" in a 404 body whatever its letter case, e.g. "no such Dbms".
std::string Lower(std::string_view s) {
    std::string out(s);
    // Each char goes through unsigned char first, so bytes above 127 never reach tolower as
    // negative values.
    std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return std::tolower(c); });
    return out;
}


// Wraps a decoder error as a fatal CLI error, prefixed with the subject ("dbms list",
// "credentials", ...) so the user can tell which reply was malformed; the tests expect exit code
// 1.
Error DecodeFailure(const char* subject, const Error& cause) {
    return NewFatalError("desktop: failed to decode %s: %s", subject, cause.Message());
}

// Reads the listed keys in order. Each call yields an Error that tests true once set, so the ||
// chain stops at the first field that fails and returns that error. Keys the server adds beyond
// these are ignored, and keys it leaves out leave the field untouched (a "{}" reply gives empty
// strings).
Error DecodeDbms(decode::Object& o, DbmsInfo* d) {
    Error e;
    if ((e = o.Str("id", &d->ID)) || (e = o.Str("name", &d->Name)) || (e = o.Str("description", &d->Description)) ||
        (e = o.Strs("tags", &d->Tags)) || (e = o.Str("project", &d->Project)) || (e = o.Map("metadata", &d->Metadata)) ||
        (e = o.Str("connectionUri", &d->ConnectionURI)) || (e = o.Str("rootPath", &d->RootPath)) ||
        (e = o.Str("status", &d->Status)) || (e = o.Str("serverStatus", &d->ServerStatus)) ||
        (e = o.Str("version", &d->Version)) || (e = o.Str("edition", &d->Edition)) ||
        (e = o.Str("prerelease", &d->Prerelease)))
        return e;
    return Error();
}

// Same short-circuit chain as DecodeDbms, over the fields a saved connection carries.
Error DecodeConnection(decode::Object& o, Connection* c) {
    Error e;
    if ((e = o.Str("id", &c->ID)) || (e = o.Str("name", &c->Name)) || (e = o.Str("description", &c->Description)) ||
        (e = o.Strs("tags", &c->Tags)) || (e = o.Str("project", &c->Project)) || (e = o.Map("metadata", &c->Metadata)) ||
        (e = o.Str("connectionUri", &c->ConnectionURI)) || (e = o.Str("createdAt", &c->CreatedAt)) ||
        (e = o.Str("manifestPath", &c->ManifestPath)))
        return e;
    return Error();
}

// pendingRestart must be a JSON boolean; a string there fails the whole plugin decode.
Error DecodePlugin(decode::Object& o, DbmsPlugin* p) {
    Error e;
    if ((e = o.Str("name", &p->Name)) || (e = o.Str("version", &p->Version)) || (e = o.Str("filePath", &p->FilePath)) ||
        (e = o.Bool("pendingRestart", &p->PendingRestart)))
        return e;
    return Error();
}

// The four fields describe one installable DBMS version; the first mistyped field ends the decode.
Error DecodeVersion(decode::Object& o, DbmsVersion* v) {
    Error e;
    if ((e = o.Str("edition", &v->Edition)) || (e = o.Str("version", &v->Version)) || (e = o.Str("origin", &v->Origin)) ||
        (e = o.Str("dist", &v->Dist)))
        return e;
    return Error();
}

// status is optional, but when present it must be an object whose three flags decode as booleans;
// e.g. {"isSuccess":"yes"} fails the whole task list.
Error DecodeTask(decode::Object& o, Task* t) {
    Error e;
    if ((e = o.Str("id", &t->ID)) || (e = o.Strs("tags", &t->Tags))) return e;
    if (const auto* s = o.Raw("status")) {
        if (!s->is_object()) return decode::Mismatch(*s, "status", "object");
        // A second decode::Object walks the nested status object with the same helpers.
        decode::Object so(*s);
        if ((e = so.Bool("isLoading", &t->Status.IsLoading)) || (e = so.Bool("isSuccess", &t->Status.IsSuccess)) ||
            (e = so.Bool("isError", &t->Status.IsError)))
            return e;
    }
    return Error();
}

// Shared tail for single-record calls: a failed request returns its own error untouched, and only
// a failed decode is wrapped by DecodeFailure.
template <class T>
Result<T> DecodeOne(const Result<std::string>& body, const char* subject, Error (*fn)(decode::Object&, T*)) {
    if (!body.ok()) return body.error();
    auto r = decode::One<T>(*body, fn);
    if (!r.ok()) return DecodeFailure(subject, r.error());
    return r;
}

// List form of DecodeOne. Per the tests, a "null" body gives an empty list, while a JSON object
// where an array is expected fails to decode.
template <class T>
Result<std::vector<T>> DecodeList(const Result<std::string>& body, const char* subject,
                                  Error (*fn)(decode::Object&, T*)) {
    if (!body.ok()) return body.error();
    auto r = decode::List<T>(*body, fn);
    if (!r.ok()) return DecodeFailure(subject, r.error());
    return r;
}

// For calls whose reply content does not matter: only the request's success counts, so bodies such
// as "<html>" or plain text are accepted.
Error Discard(const Result<std::string>& body) { return body.ok() ? Error() : body.error(); }

// True only when every wanted tag appears somewhere in t.Tags. Order and extra tags do not matter,
// so {"d1","db:upload","x"} matches {"db:upload","d1"}; an empty wanted list always matches.
bool taskHasTags(const Task& t, std::initializer_list<std::string_view> wanted) {
    for (auto w : wanted)
        if (std::find(t.Tags.begin(), t.Tags.end(), w) == t.Tags.end()) return false;
    return true;
}

// Empty strings are left out of printed JSON rather than written as "".
void PutIfNotEmpty(Ordered& o, const char* key, const std::string& v) {
    if (!v.empty()) o[key] = v;
}

// Writes the fields that DBMS and connection output share, each only when it holds something.
void PutCommon(Ordered& o, const std::string& description, const std::vector<std::string>& tags,
               const std::string& project, const JSONMap& metadata) {
    PutIfNotEmpty(o, "description", description);
    if (!tags.empty()) o["tags"] = tags;
    PutIfNotEmpty(o, "project", project);
    // Metadata is printed only when it is a non-empty JSON object. The dump-and-parse round trip
    // moves it into the insertion-ordered type, so keys appear in the order the source dump writes
    // them.
    if (metadata && metadata->is_object() && !metadata->empty()) o["metadata"] = Ordered::parse(metadata->dump());
}

}  // namespace

// One static instance per sentinel, so callers and tests can compare a returned error against it
// with ==.
const Error& ErrDbmsNotFound() {
    static const Error e = platform::NewError("desktop: dbms not found");
    return e;
}
const Error& ErrPluginNotFound() {
    static const Error e = platform::NewError("desktop: plugin not found");
    return e;
}

// Every other value is percent-encoded so it stays one path segment, e.g. "a/b c" becomes
// "a%2Fb%20c" and "dbms:d1" becomes "dbms%3Ad1".
std::string PathSegment(std::string_view s) {
    // A segment of dots would be folded away by path normalisation and reach another endpoint.
    if (s == ".") return "%2E";
    if (s == "..") return "%2E%2E";
    return platform::http::PercentEncode(s);
}

Result<std::vector<DbmsInfo>> Client::ListDbmss(const Context& ctx) const {
    return DecodeList<DbmsInfo>(doWithTimeout(ctx, "GET", "/dbmss", nullptr, k90s), "dbms list", DecodeDbms);
}

// Same record shape as ListDbmss, read from the /dbmss/info endpoint.
Result<std::vector<DbmsInfo>> Client::ListDbmssInfo(const Context& ctx) const {
    return DecodeList<DbmsInfo>(doWithTimeout(ctx, "GET", "/dbmss/info", nullptr, k90s), "dbms info list", DecodeDbms);
}

Result<DbmsInfo> Client::GetDbms(const Context& ctx, const std::string& id) const {
    return DecodeOne<DbmsInfo>(doWithTimeout(ctx, "GET", "/dbmss/" + PathSegment(id), nullptr, k90s), "dbms",
                               DecodeDbms);
}

Result<DbmsInfo> Client::CreateDbms(const Context& ctx, const CreateDbmsRequest& req) const {
    Ordered body = Ordered::object();
    body["name"] = req.Name;
    body["version"] = req.Version;
    // The password is sent under the "credentials" key.
    body["credentials"] = req.Password;
    return DecodeOne<DbmsInfo>(doWithTimeout(ctx, "POST", "/desktop/dbmss", &body, k600s), "created dbms", DecodeDbms);
}

Result<DbmsInfo> Client::UpgradeDbms(const Context& ctx, const std::string& id, const std::string& version,
                                     const UpgradeDbmsOptions& opts) const {
    Ordered body = Ordered::object();
    body["version"] = version;
    Ordered options = Ordered::object();
    // Backup and Migrate are optional, so an explicit false is still sent ({"backup":false}); only
    // unset options are left out.
    if (opts.Backup) options["backup"] = *opts.Backup;
    if (opts.Migrate) options["migrate"] = *opts.Migrate;
    if (!opts.PluginUpgradeMode.empty()) options["pluginUpgradeMode"] = opts.PluginUpgradeMode;
    // "options" is sent only when at least one option was given, so a plain upgrade body is just
    // {"version":...}.
    if (!options.empty()) body["options"] = options;
    return DecodeOne<DbmsInfo>(doWithTimeout(ctx, "POST", "/dbmss/" + PathSegment(id) + "/upgrade", &body, k1800s),
                               "upgraded dbms", DecodeDbms);
}

// The reply carries the removed DBMS, which is decoded and returned.
Result<DbmsInfo> Client::DeleteDbms(const Context& ctx, const std::string& id) const {
    return DecodeOne<DbmsInfo>(doWithTimeout(ctx, "DELETE", "/dbmss/" + PathSegment(id), nullptr, k90s),
                               "deleted dbms", DecodeDbms);
}

Error Client::StartDbms(const Context& ctx, const std::string& id) const {
    // Start and stop return only success or failure; their reply bodies are discarded.
    return Discard(doWithTimeout(ctx, "POST", "/dbmss/" + PathSegment(id) + "/start", nullptr, k90s));
}

Error Client::StopDbms(const Context& ctx, const std::string& id) const {
    return Discard(doWithTimeout(ctx, "POST", "/desktop/dbmss/" + PathSegment(id) + "/stop", nullptr, k90s));
}

Result<std::vector<DbmsVersion>> Client::ListDbmsVersions(const Context& ctx) const {
    return DecodeList<DbmsVersion>(doWithTimeout(ctx, "GET", "/dbmss/versions", nullptr, k90s), "dbms versions",
                                   DecodeVersion);
}

Result<std::optional<Credentials>> Client::GetCredentialsByKey(const Context& ctx, const std::string& key) const {
    auto body = doWithTimeout(ctx, "GET", "/credentials/" + PathSegment(key), nullptr, k90s);
    if (!body.ok()) return body.error();
    // A literal null body, ignoring surrounding whitespace, means no credentials are stored and
    // yields an empty optional. An object, even "{}", yields present credentials whose missing
    // fields stay empty.
    if (detail::trimSpace(*body) == "null") return std::optional<Credentials>();
    auto creds = decode::One<Credentials>(*body, [](decode::Object& o, Credentials* c) {
        Error e;
        if ((e = o.Str("username", &c->Username)) || (e = o.Str("password", &c->Password))) return e;
        return Error();
    });
    // Any other non-object reply, such as "[1]", is a decode failure named "credentials".
    if (!creds.ok()) return DecodeFailure("credentials", creds.error());
    return std::optional<Credentials>(std::move(*creds));
}

Result<std::vector<Connection>> Client::ListConnections(const Context& ctx) const {
    return DecodeList<Connection>(doWithTimeout(ctx, "GET", "/connections", nullptr, k90s), "connection list",
                                  DecodeConnection);
}

Result<Connection> Client::CreateConnection(const Context& ctx, const ConnectionCreateArgs& args) const {
    Ordered body = Ordered::object();
    body["name"] = args.Name;
    body["connectionUri"] = args.ConnectionURI;
    // Name, URI, username and password are always sent, even when empty; only the description is
    // optional.
    body["username"] = args.Username;
    body["password"] = args.Password;
    PutIfNotEmpty(body, "description", args.Description);
    return DecodeOne<Connection>(doWithTimeout(ctx, "POST", "/connections", &body, k90s), "created connection",
                                 DecodeConnection);
}

Result<Connection> Client::UpdateConnection(const Context& ctx, const std::string& id,
                                            const ConnectionUpdateArgs& args) const {
    // PATCH semantics: only fields set in args are sent. With none set the body is still "{}", not
    // absent.
    Ordered body = Ordered::object();
    if (args.Name) body["name"] = *args.Name;
    if (args.ConnectionURI) body["connectionUri"] = *args.ConnectionURI;
    if (args.Username) body["username"] = *args.Username;
    if (args.Password) body["password"] = *args.Password;
    if (args.Description) body["description"] = *args.Description;
    return DecodeOne<Connection>(doWithTimeout(ctx, "PATCH", "/connections/" + PathSegment(id), &body, k90s),
                                 "updated connection", DecodeConnection);
}

Result<Connection> Client::DeleteConnection(const Context& ctx, const std::string& id) const {
    return DecodeOne<Connection>(doWithTimeout(ctx, "DELETE", "/connections/" + PathSegment(id), nullptr, k90s),
                                 "deleted connection", DecodeConnection);
}

// As doWithTimeout, but a 404 names what was not found: the DBMS when the body mentions it.
Result<std::string> Client::doPlugin(const Context& ctx, std::string_view method, const std::string& path,
                                     const Ordered* body, std::chrono::milliseconds timeout) const {
    // doRaw keeps the status and body, so a 404 can be classified here before the general status
    // check in detail::judge.
    auto raw = doRaw(ctx, method, path, body, timeout);
    if (!raw.ok()) return raw.error();
    // A 404 whose body mentions "dbms" in any case, e.g. "DBMS d1 does not exist", becomes
    // ErrDbmsNotFound; any other 404, including an empty body, becomes ErrPluginNotFound. Other
    // statuses, such as 400, get the ordinary judgement.
    if (raw->status == 404) return Lower(raw->body).find("dbms") != std::string::npos ? ErrDbmsNotFound() : ErrPluginNotFound();
    return detail::judge(*raw);
}

Result<std::vector<DbmsPlugin>> Client::ListInstalledPlugins(const Context& ctx, const std::string& dbmsID) const {
    return DecodeList<DbmsPlugin>(doPlugin(ctx, "GET", "/dbmss/" + PathSegment(dbmsID) + "/plugins/installed", nullptr, k90s),
                                  "installed plugin list", DecodePlugin);
}

Result<std::vector<DbmsPlugin>> Client::ListAvailablePlugins(const Context& ctx, const std::string& dbmsID) const {
    return DecodeList<DbmsPlugin>(doPlugin(ctx, "GET", "/dbmss/" + PathSegment(dbmsID) + "/plugins/available", nullptr, k90s),
                                  "available plugin list", DecodePlugin);
}

Result<DbmsPlugin> Client::InstallPlugin(const Context& ctx, const std::string& dbmsID, const std::string& plugin) const {
    Ordered body = Ordered::object();
    body["pluginName"] = plugin;
    return DecodeOne<DbmsPlugin>(doPlugin(ctx, "POST", "/dbmss/" + PathSegment(dbmsID) + "/plugins/install", &body, k120s),
                                 "installed plugin", DecodePlugin);
}

Result<std::string> Client::UninstallPlugin(const Context& ctx, const std::string& dbmsID, const std::string& plugin) const {
    Ordered body = Ordered::object();
    body["pluginName"] = plugin;
    // Only the plugin name is decoded from the reply, and that name is what the call returns.
    auto r = DecodeOne<DbmsPlugin>(doPlugin(ctx, "POST", "/dbmss/" + PathSegment(dbmsID) + "/plugins/uninstall", &body, k120s),
                                   "uninstalled plugin", [](decode::Object& o, DbmsPlugin* p) { return o.Str("name", &p->Name); });
    if (!r.ok()) return r.error();
    return r->Name;
}

Error Client::LoadDump(const Context& ctx, const std::string& dbmsID, const std::string& database,
                       const std::string& sourceFilePath, bool overwrite) const {
    Ordered body = Ordered::object();
    body["sourceFilePath"] = sourceFilePath;
    body["overwrite"] = overwrite;
    // Database and DBMS IDs are encoded as separate segments, so "my/db" travels as my%2Fdb.
    return Discard(doWithTimeout(
        ctx, "POST", "/dbmss/" + PathSegment(dbmsID) + "/databases/" + PathSegment(database) + "/load-dump", &body, k1800s));
}

Error Client::UploadDatabase(const Context& ctx, const std::string& dbmsID, const UploadSource& source,
                             const UploadTarget& target) const {
    Ordered body = Ordered::object();
    body["source"] = Ordered::object();
    body["source"]["databaseName"] = source.DatabaseName;
    Ordered t = Ordered::object();
    t["uri"] = target.URI;
    t["username"] = target.Username;
    t["password"] = target.Password;
    t["overwrite"] = target.Overwrite;
    body["target"] = t;
    // The reply is ignored. The upload's outcome is followed through the task list with
    // WaitForUploadTask.
    return Discard(doWithTimeout(ctx, "POST", "/dbmss/" + PathSegment(dbmsID) + "/databases/upload", &body, k120s));
}

Result<std::vector<Task>> Client::ListTasks(const Context& ctx) const {
    return DecodeList<Task>(doWithTimeout(ctx, "GET", "/tasks", nullptr, k90s), "task list", DecodeTask);
}

// Collects IDs of tasks tagged both "db:upload" and this DBMS, in list order and whatever their
// status. Unlike the wait, a failed task listing is returned as an error.
Result<std::vector<std::string>> ExistingUploadTasks(const Context& ctx, const taskLister& tasks,
                                                     const std::string& dbmsID) {
    auto list = tasks.ListTasks(ctx);
    if (!list.ok()) return list.error();
    std::vector<std::string> ids;
    for (const auto& t : *list)
        if (taskHasTags(t, {"db:upload", dbmsID})) ids.push_back(t.ID);
    return ids;
}

// Tasks whose IDs are in before are skipped, so a snapshot from ExistingUploadTasks taken before
// the upload keeps earlier uploads' outcomes from settling this wait.
Error WaitForUploadTask(const Context& ctx, const taskLister& tasks, const std::string& dbmsID,
                        const std::vector<std::string>& before) {
    const std::set<std::string> earlier(before.begin(), before.end());
    // The wait ends at kUploadWaitLimit or at the caller's own deadline, whichever comes first.
    auto timed = platform::WithTimeout(ctx, kUploadWaitLimit);
    auto& wctx = timed.ctx;
    auto& cancel = timed.cancel;
    // Runs cancel on every return path, so the timer behind the derived context is always
    // released.
    struct Release {
        platform::CancelFunc f;
        ~Release() { f(); }
    } release{cancel};

    // nullopt: not settled yet.
    auto settled = [&]() -> std::optional<Error> {
        auto list = tasks.ListTasks(wctx);
        if (!list.ok()) return std::nullopt;  // a failing list never ends the wait
        // Scans in list order: the first new matching task that has succeeded or failed decides,
        // and tasks still loading are passed over.
        for (const auto& t : *list) {
            if (!taskHasTags(t, {"db:upload", dbmsID}) || earlier.count(t.ID)) continue;
            if (t.Status.IsSuccess) return Error();
            if (t.Status.IsError)
                return Error(NewFatalError(
                    "Vyrna Desktop 2 reported the database upload failed (task %s). Check Desktop's UI for details.", t.ID));
        }
        return std::nullopt;
    };

    const auto start = platform::Clock::now();
    // Clamped to at least 1ms so the tick division below can never divide by zero.
    const auto interval = std::max(uploadTaskPollInterval, std::chrono::milliseconds(1));
    while (true) {
        // Once the context has ended, no further listing is attempted; WaitUntil below then
        // reports the end.
        if (!wctx.Done()) {
            if (auto outcome = settled()) return *outcome;
        }
        // Ticks fall on start + k*interval; a check that overran drops the ticks it missed.
        auto now = platform::Clock::now();
        // Duration division yields a whole count. With interval 10ms and now 23ms after start,
        // ticks is 3 and the next wait runs until 30ms. A check ending at 35ms gives 4, skipping
        // 10–30.
        auto ticks = (now - start) / interval + 1;
        // WaitUntil returning true is taken as the context having ended, by either limit; the
        // message still names kUploadWaitLimit.
        if (wctx.WaitUntil(start + ticks * interval))
            return NewFatalError(
                "Vyrna Desktop 2 database upload did not complete within %s. The upload may still be running in "
                "Desktop — check Desktop's UI before retrying.",
                std::chrono::duration_cast<std::chrono::nanoseconds>(kUploadWaitLimit));
    }
}

// id and name are always written, even empty; every other field appears only when non-empty.
Ordered DbmsInfoOutput::ToJSON() const {
    Ordered o = Ordered::object();
    o["id"] = ID;
    o["name"] = Name;
    PutCommon(o, Description, Tags, Project, Metadata);
    PutIfNotEmpty(o, "connection_uri", ConnectionURI);
    PutIfNotEmpty(o, "root_path", RootPath);
    PutIfNotEmpty(o, "status", Status);
    PutIfNotEmpty(o, "server_status", ServerStatus);
    PutIfNotEmpty(o, "version", Version);
    PutIfNotEmpty(o, "edition", Edition);
    PutIfNotEmpty(o, "prerelease", Prerelease);
    return o;
}

Ordered ConnectionOutput::ToJSON() const {
    Ordered o = Ordered::object();
    o["id"] = ID;
    o["name"] = Name;
    PutCommon(o, Description, Tags, Project, Metadata);
    PutIfNotEmpty(o, "connection_uri", ConnectionURI);
    PutIfNotEmpty(o, "created_at", CreatedAt);
    PutIfNotEmpty(o, "manifest_path", ManifestPath);
    return o;
}

// file_path and pending_restart are always written; version is dropped when empty.
Ordered DbmsPluginOutput::ToJSON() const {
    Ordered o = Ordered::object();
    o["name"] = Name;
    PutIfNotEmpty(o, "version", Version);
    o["file_path"] = FilePath;
    o["pending_restart"] = PendingRestart;
    return o;
}

// Aggregate initialisation copies fields positionally, so this list must keep DbmsInfoOutput's
// member order. Input order is kept, and an empty input gives an empty output.
std::vector<DbmsInfoOutput> DbmsInfoOutputs(const std::vector<DbmsInfo>& in) {
    std::vector<DbmsInfoOutput> out;
    for (const auto& d : in)
        out.push_back({d.ID, d.Name, d.Description, d.Tags, d.Project, d.Metadata, d.ConnectionURI, d.RootPath, d.Status,
                       d.ServerStatus, d.Version, d.Edition, d.Prerelease});
    return out;
}

// Positional copy as above, matching ConnectionOutput's member order.
std::vector<ConnectionOutput> ConnectionOutputs(const std::vector<Connection>& in) {
    std::vector<ConnectionOutput> out;
    for (const auto& c : in)
        out.push_back({c.ID, c.Name, c.Description, c.Tags, c.Project, c.Metadata, c.ConnectionURI, c.CreatedAt,
                       c.ManifestPath});
    return out;
}

// Positional copy matching DbmsPluginOutput's member order: name, version, file path, pending
// restart.
std::vector<DbmsPluginOutput> DbmsPluginOutputs(const std::vector<DbmsPlugin>& in) {
    std::vector<DbmsPluginOutput> out;
    for (const auto& p : in) out.push_back({p.Name, p.Version, p.FilePath, p.PendingRestart});
    return out;
}

}  // namespace vyrnacli::internal::desktopclient
