// The records of the Desktop local API, their printed twins, and the upload wait.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/json/fwd.h"
#include "platform/base/context.h"
#include "platform/base/error.h"

namespace vyrnacli::internal::desktopclient {

using platform::Context;
using platform::Error;
using platform::Result;

using JSONMap = std::shared_ptr<const platform::json::Value>;  // an object, or null when empty

struct DbmsInfo {
    std::string ID, Name, Description;
    std::vector<std::string> Tags;
    std::string Project;
    JSONMap Metadata;
    std::string ConnectionURI, RootPath, Status, ServerStatus, Version, Edition, Prerelease;
};

struct DbmsInfoOutput {
    std::string ID, Name, Description;
    std::vector<std::string> Tags;
    std::string Project;
    JSONMap Metadata;
    std::string ConnectionURI, RootPath, Status, ServerStatus, Version, Edition, Prerelease;
    // Keys id, name, description, tags, project, metadata, connection_uri, root_path, status,
    // server_status, version, edition, prerelease; all but id and name left out when empty.
    platform::json::Ordered ToJSON() const;
};

struct Connection {
    std::string ID, Name, Description;
    std::vector<std::string> Tags;
    std::string Project;
    JSONMap Metadata;
    std::string ConnectionURI, CreatedAt, ManifestPath;
};

struct ConnectionOutput {
    std::string ID, Name, Description;
    std::vector<std::string> Tags;
    std::string Project;
    JSONMap Metadata;
    std::string ConnectionURI, CreatedAt, ManifestPath;
    platform::json::Ordered ToJSON() const;
};

struct DbmsPlugin {
    std::string Name, Version, FilePath;
    bool PendingRestart = false;
};

struct DbmsPluginOutput {
    std::string Name, Version, FilePath;
    bool PendingRestart = false;
    platform::json::Ordered ToJSON() const;  // name, version (left out when empty), file_path, pending_restart
};

struct DbmsVersion {
    std::string Edition, Version, Origin, Dist;
};

// The password is a secret: never printed.
struct Credentials {
    std::string Username, Password;
};

struct TaskStatus {
    bool IsLoading = false, IsSuccess = false, IsError = false;
};

struct Task {
    std::string ID;
    std::vector<std::string> Tags;
    TaskStatus Status;
};

struct UploadSource {
    std::string DatabaseName;
};

struct UploadTarget {
    std::string URI, Username, Password;
    bool Overwrite = false;
};

struct CreateDbmsRequest {
    std::string Name, Version, Password;
};

struct UpgradeDbmsOptions {
    std::optional<bool> Backup, Migrate;
    std::string PluginUpgradeMode;  // "ALL", "NONE" or "UPGRADABLE"; empty is not sent
};

struct ConnectionCreateArgs {
    std::string Name, ConnectionURI, Username, Password, Description;
};

struct ConnectionUpdateArgs {
    std::optional<std::string> Name, ConnectionURI, Username, Password, Description;
};

// "desktop: dbms not found" / "desktop: plugin not found", returned unwrapped: compare by identity.
const Error& ErrDbmsNotFound();
const Error& ErrPluginNotFound();

class taskLister {
public:
    virtual ~taskLister() = default;
    virtual Result<std::vector<Task>> ListTasks(const Context& ctx) const = 0;
};

// The polling interval of the upload wait (a variable so that tests can shorten it).
inline std::chrono::milliseconds uploadTaskPollInterval{2000};
inline constexpr std::chrono::minutes kUploadWaitLimit{30};


// The ids of the upload tasks of a DBMS that exist now; pass them to WaitForUploadTask so that an
// earlier upload's outcome is not taken for the new one. Fails when the tasks cannot be listed.
Result<std::vector<std::string>> ExistingUploadTasks(const Context& ctx, const taskLister& tasks,
                                                     const std::string& dbmsID);
// Waits (at most 30 minutes) until an upload task of the DBMS that is not in `before` settles.
Error WaitForUploadTask(const Context& ctx, const taskLister& tasks, const std::string& dbmsID,
                        const std::vector<std::string>& before);

// Escapes one path segment ("/" becomes %2F).
std::string PathSegment(std::string_view s);

std::vector<DbmsInfoOutput> DbmsInfoOutputs(const std::vector<DbmsInfo>& in);
std::vector<ConnectionOutput> ConnectionOutputs(const std::vector<Connection>& in);
std::vector<DbmsPluginOutput> DbmsPluginOutputs(const std::vector<DbmsPlugin>& in);

}  // namespace vyrnacli::internal::desktopclient
