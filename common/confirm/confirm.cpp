/*
 * Guards destructive commands behind explicit consent. Passing both --yes and --force skips the
 * question; otherwise an interactive user must type y or yes. Require takes the resource type from
 * the parent command's name and hands off to RequireTyped. RequireTyped checks the flags, then the
 * terminal test, then prompts on the command's error stream and reads one line from its input. A
 * declined answer goes through cancel.
 */
#include "common/confirm/confirm.h"

#include <algorithm>
#include <cctype>
#include <istream>
#include <ostream>

#include "common/clierr/clierr.h"
#include "platform/base/format.h"
#include "platform/cli/command.h"

namespace common::confirm {

using platform::Error;

const Error ErrCancelled = platform::NewError("confirmation cancelled");

namespace {

// A flag that is unregistered or cannot be read counts as false, so a command without Register is
// never confirmed by flags.
bool flagSet(platform::cli::Command& cmd, const std::string& name) {
    auto v = cmd.Flags().GetBool(name);
    return v.ok() && *v;
}

std::string trimLower(const std::string& s) {
    size_t b = 0, e = s.size();
    while (b < e && std::isspace(static_cast<unsigned char>(s[b]))) ++b;
    while (e > b && std::isspace(static_cast<unsigned char>(s[e - 1]))) --e;
    std::string out = s.substr(b, e - b);
    std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return out;
}

}  // namespace

void Register(platform::cli::Command& cmd) {
    cmd.Flags().Bool("yes", false, "Confirm the destructive action. Required together with --force for non-TTY callers.");
    cmd.Flags().Bool("force", false, "Confirm the destructive action. Required together with --yes for non-TTY callers.");
}

std::string Target(const std::string& resourceType, const std::string& resourceID) {
    const std::string type = resourceType.empty() ? "resource" : resourceType;
    if (resourceID.empty()) return "this " + type;
    // %q quotes the ID and escapes inner quotes, e.g. type instance and ID abc give instance
    // "abc".
    return platform::Sprintf("%s %q", type, resourceID);
}

Error Require(platform::cli::Command& cmd, const std::string& resourceID) {
    return RequireTyped(cmd, cmd.Parent() ? cmd.Parent()->Name() : std::string(), resourceID);
}

Error RequireTyped(platform::cli::Command& cmd, const std::string& resourceType, const std::string& resourceID) {
    // Either flag alone is not enough; --yes by itself still falls through to the prompt.
    if (flagSet(cmd, "yes") && flagSet(cmd, "force")) return Error();
    const std::string target = Target(resourceType, resourceID);
    if (!stdinIsTerminal())
        return clierr::NewUsageError(
                   "refusing to delete %s without confirmation: pass both --yes and --force to proceed non-interactively",
                   target)
            .err();
    std::ostream& err = cmd.ErrOrStderr();
    err << platform::Sprintf("Delete %s? This action is irreversible. [y/N] ", target);
    err.flush();
    std::string line;
    std::getline(cmd.InOrStdin(), line);  // a line cut short by the end of input still counts
    const std::string answer = trimLower(line);
    // Only the first line is judged, after trimming and lowercasing, so "  YES " proceeds while an
    // empty line or end of input cancels.
    if (answer == "y" || answer == "yes") return Error();
    return cancel(cmd);
}

Error cancel(platform::cli::Command& cmd) {
    cmd.ErrOrStderr() << "cancelled.\n";
    cmd.ErrOrStderr().flush();
    // Both flags keep the command runner from printing ErrCancelled or usage text below the
    // "cancelled." line.
    cmd.SilenceErrors = true;
    cmd.SilenceUsage = true;
    return ErrCancelled;
}

}  // namespace common::confirm
