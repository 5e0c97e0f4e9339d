// One resolved database connection for `query` and `admin`: from flags, the gated environment, a
// `.env` file, a stored profile or the Desktop application, with the URI normalised and a missing
// password asked for on a terminal. Nothing here opens a connection.
#pragma once

#include <functional>
#include <initializer_list>
#include <iosfwd>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "platform/base/context.h"
#include "platform/base/error.h"
#include "platform/fs/fs.h"
#include "vyrna-cli/internal/desktopclient/records.h"

namespace platform::cli {
class Command;
}
namespace common::clicfg {
class Config;
}

namespace vyrnacli::internal::dbconn {

inline constexpr const char* kDefaultURI = "vyrna://localhost:7687";
inline constexpr const char* kDefaultUsername = "vyrna";

struct Conn {
    std::string URI;
    std::string Username;
    std::string Password;  // may be empty: the caller then prompts
    std::string Database;  // empty: the server's default database
    std::string UserAgent;
    bool Debug = false;  // install the driver's standard-error log sink
};

// Outside effects, replaceable by tests and by the commands that prompt.
bool DefaultStdinIsTTY();
platform::Result<std::string> DefaultPasswordReader();
inline std::function<bool()> StdinIsTTY = DefaultStdinIsTTY;
// One line from standard input without echo, without its line end.
inline std::function<platform::Result<std::string>()> PasswordReader = DefaultPasswordReader;
// The working directory the `.env` search starts from.
platform::Result<std::string> DefaultWorkingDir();
inline std::function<platform::Result<std::string>()> workingDirFn = DefaultWorkingDir;

// What a Desktop resolver found: exactly one of Dbms and Connection, and the credentials Desktop
// stores for it (absent when it has none).
struct DesktopMatch {
    std::optional<desktopclient::DbmsInfo> Dbms;
    std::optional<desktopclient::Connection> Connection;
    std::optional<desktopclient::Credentials> Creds;

    const std::string& URI() const;
    const std::string& Name() const;
    const std::string& ID() const;
};
using DesktopMatchPtr = std::shared_ptr<const DesktopMatch>;

// The single started DBMS of the running Desktop application.
platform::Result<DesktopMatchPtr> resolveDesktopActiveDbmsCredential(const platform::Context& ctx,
                                                                     platform::fs::FileSystem& fs);
// The saved Desktop connection with this identifier (a UUID, checked before any contact).
platform::Result<DesktopMatchPtr> resolveDesktopConnectionCredential(const platform::Context& ctx,
                                                                     platform::fs::FileSystem& fs,
                                                                     const std::string& id);
inline std::function<platform::Result<DesktopMatchPtr>(const platform::Context&, platform::fs::FileSystem&)>
    resolveDesktopActiveDbmsCredentialFn = resolveDesktopActiveDbmsCredential;
inline std::function<platform::Result<DesktopMatchPtr>(const platform::Context&, platform::fs::FileSystem&,
                                                       const std::string&)>
    resolveDesktopConnectionCredentialFn = resolveDesktopConnectionCredential;

// The connection of a match; prompts for the password on a terminal when Desktop stores none.
platform::Result<Conn> finishDesktopMatch(platform::cli::Command& cmd, const common::clicfg::Config& cfg,
                                          const DesktopMatchPtr& match);
Conn buildConnFromDesktopMatch(const DesktopMatch& match, const std::string& version, bool debug);

// The connection for the command. skipDatabase (the admin group) ignores every database source but
// the database of a stored profile chosen with --credential.
platform::Result<Conn> ResolveConn(platform::cli::Command& cmd, const common::clicfg::Config& cfg, bool skipDatabase);

// The variables of the `.env` file named by explicitPath, else of the nearest one found upwards from
// startDir (none found: an empty map). errW, when given, gets a note for a file found above startDir.
platform::Result<std::map<std::string, std::string>> LoadEnvFile(platform::fs::FileSystem& fs,
                                                                const std::string& explicitPath,
                                                                const std::string& startDir, std::ostream* errW);

// The text of the flag's current value (given or default), or empty text when the command has no such flag.
std::string FlagString(platform::cli::Command& cmd, const std::string& name);
// --debug when given ("true" turns it on), else VYRNA_DEBUG == "1" read directly from the environment.
bool ResolveDebug(platform::cli::Command& cmd);
// The last non-empty text, or empty text.
std::string Overlay(std::initializer_list<std::string_view> values);

struct NormalizedURI {
    std::string URI;      // the text to use
    bool Rewritten = false;
    std::string Display;  // the input, password masked, when rewritten
    std::string Warning;  // the cleartext warning, or empty
};
// Rewrites http(s) web addresses to the Vorn schemes with port 7687 and warns about cleartext
// connections to hosts that are not this machine.
NormalizedURI NormalizeURI(std::string_view uri);

// Asks for the password on the terminal, or fails with where a password may come from.
platform::Result<std::string> PromptPassword(platform::cli::Command& cmd, bool acceptEnvVars);
std::string PasswordRequiredMessage(bool acceptEnvVars);

// "vyrna-cli/v" and the version text, "dev" when it is empty.
std::string UserAgent(const std::string& version);

// Internal steps, exposed for tests.
std::string applyURINorm(platform::cli::Command& cmd, const std::string& uri);
bool isLoopbackHost(std::string_view host);

}  // namespace vyrnacli::internal::dbconn
