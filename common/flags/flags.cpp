/*
 * Holds the command-line rules shared by many commands: a write guard, plus the registration and
 * pre-run hooks of --format, --rw, --wait and --credential. A command marked write runs only with
 * --rw, or at an interactive terminal outside an agent. The root hook first checks and binds
 * --format into the configuration, then applies the guard. The two detection functions are
 * process-wide variables, so tests and ForceNonInteractive can replace them. Each refusal from a
 * hook silences usage on the invoked command.
 */
#include "common/flags/flags.h"

#include <algorithm>

#include "common/agent/agent.h"
#include "common/clicfg/clicfg.h"
#include "common/clierr/clierr.h"
#include "platform/base/format.h"
#include "platform/term/term.h"

namespace common::flags {

using platform::Error;
using platform::cli::Command;

std::function<bool()> detectAgent = [] { return agent::Detect(); };
std::function<bool()> stdoutIsTerminal = [] { return platform::term::IsTerminal(1); };

namespace {

std::string joinFormats() {
    std::string s;
    // Joins the valid values with ", ", e.g. default, json, table, toon.
    for (const auto& f : clicfg::ValidFormatValues()) s += (s.empty() ? "" : ", ") + f;
    return s;
}

}  // namespace

bool IsWriteCommand(const Command& cmd) {
    // Only the command's own annotations are read; a write mark on a parent is not inherited.
    auto it = cmd.Annotations.find(kWriteAnnotation);
    return it != cmd.Annotations.end() && it->second == "true";
}

Error EnforceWriteGate(Command& cmd) { return IsWriteCommand(cmd) ? RequireWriteAccess(cmd) : Error(); }

Error RequireWriteAccess(Command& cmd) {
    if (auto* f = cmd.Flag("rw")) {
        // --rw given as false falls through to the terminal test instead of refusing outright.
        auto on = platform::cli::ParseBool(f->Value->String());
        if (on.ok() && *on) return Error();
    }
    if (!detectAgent() && stdoutIsTerminal()) return Error();
    return clierr::NewUsageError("this command writes; pass --rw to allow it").err();
}

void ForceNonInteractive() {
    // The replacement lasts for the rest of the process; no function here puts back the earlier
    // test.
    stdoutIsTerminal = [] { return false; };
}

Error silenceUsageOnError(Command& cmd, Error err) {
    if (err) cmd.SilenceUsage = true;
    return err;
}

Error BindFormatFromFlag(Command& cmd, const ConfigPtr& cfg) {
    auto* f = cmd.Flag("format");
    if (!f) return Error();
    const std::string value = f->Value->String();
    // An empty value skips the check; matching is case-sensitive, so JSON is refused.
    if (!value.empty()) {
        const auto& valid = clicfg::ValidFormatValues();
        if (std::find(valid.begin(), valid.end(), value) == valid.end())
            return clierr::NewUsageError("invalid format value specified: %s", value).err();
    }
    if (cfg && cfg->Global) {
        // Flags are parsed before any hook runs, so the command line's answer is final here; holding
        // the answer rather than the flag keeps the binding valid after the command tree is gone.
        std::optional<std::string> given;
        // Only a value typed on the command line is bound; an untouched flag binds an empty
        // optional.
        if (f->Changed) given = value;
        cfg->Global->BindFormat([given] { return given; });
    }
    return Error();
}

void RegisterOutputFlag(Command& cmd, ConfigPtr cfg) {
    cmd.PersistentFlags().String(
        "format", "",
        platform::Sprintf("Format to print console output in, from a choice of [%s]. (agents: prefer toon)", joinFormats()));
    // The assignment replaces any earlier PersistentPreRunE on cmd instead of chaining it.
    cmd.PersistentPreRunE = [cfg](Command& invoked, const platform::cli::Args&) {
        return silenceUsageOnError(invoked, BindFormatFromFlag(invoked, cfg));
    };
}

void RegisterRwFlag(Command& cmd) {
    cmd.PersistentFlags().Bool("rw", false,
                               "Allow write operations. Auto-applied in interactive terminals; required when running "
                               "under an agent harness or non-interactive script.");
}

void RegisterWait(Command& cmd, bool* target, const std::string& helpText) {
    cmd.Flags().BoolVar(target, "wait", false, helpText);
}

void RegisterNimbCredentialFlag(Command& cmd, ConfigPtr cfg) {
    cmd.PersistentFlags().StringP("credential", "c", "",
                                  "Name of a stored Nimb credential to use for the command (see 'vyrna-cli credential "
                                  "nimb-client list')");
    // The hook present at registration is captured and run first; a hook assigned later replaces
    // this wrapper.
    platform::cli::Hook prior = cmd.PersistentPreRunE;
    cmd.PersistentPreRunE = [prior, cfg](Command& invoked, const platform::cli::Args& args) -> Error {
        if (prior) {
            if (Error err = prior(invoked, args)) return silenceUsageOnError(invoked, err);
        }
        auto* f = invoked.Flag("credential");
        // Without a typed --credential the active client stays as it is. --credential= with an
        // empty name still counts as given and is looked up.
        if (!f || !f->Changed) return Error();
        const std::string name = f->Value->String();
        auto cred = cfg->Credentials->Nimb->Get(name);
        if (!cred.ok())
            return silenceUsageOnError(
                invoked, clierr::NewUsageError("credential %q not found, run `%s` to see available credentials", name,
                                               "vyrna-cli credential nimb-client list")
                             .err());
        cfg->Nimb->SetActiveCredential(*cred);
        return Error();
    };
}

platform::cli::Hook ComposeRootPersistentPreRunE(ConfigPtr cfg) {
    return [cfg](Command& cmd, const platform::cli::Args&) -> Error {
        // A format error stops here, so the write guard never runs when --format is invalid.
        if (Error err = BindFormatFromFlag(cmd, cfg)) return silenceUsageOnError(cmd, err);
        return silenceUsageOnError(cmd, EnforceWriteGate(cmd));
    };
}

}  // namespace common::flags
