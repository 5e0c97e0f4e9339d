/*
 * Builds the root command tree from one shared configuration and wires in the hooks that every
 * invocation passes through. NewCmd registers the global output and rw flags, the flag error
 * handler and the persistent pre-run hook, then adds five subcommand groups. After that it gives
 * each group without its own run step the suggestion behaviour, and wraps the post-run hook.
 * Before a command runs, rootPersistentPreRun runs the composed flag hook first. Only when that
 * succeeds does it settle credential storage, print the environment hint, record history, and
 * start the version check and skill refresh.
 */
#include "vyrna-cli/app/app.h"

#include <ostream>

#include "common/clicfg/clicfg.h"
#include "common/clicfg/envsets.h"
#include "common/clierr/clierr.h"
#include "common/flags/flags.h"
#include "vyrna-cli/internal/quip/quip.h"
#include "vyrna-cli/internal/skillrefresh/skillrefresh.h"
#include "vyrna-cli/internal/subcommands/agentcontext/agentcontext.h"
#include "vyrna-cli/internal/subcommands/config/config.h"
#include "vyrna-cli/internal/subcommands/credential/credential.h"
#include "vyrna-cli/internal/subcommands/history/history.h"
#include "vyrna-cli/internal/versioncheck/versioncheck.h"
#include "vyrna-cli/query/cmd.h"

namespace vyrnacli::app {
namespace {

namespace cli = platform::cli;
namespace credentials = common::clicfg::credentials;

constexpr const char* kProgramName = "vyrna-cli";

}  // namespace

// Formats with %v, so the usage error carries the parser's own text unchanged; the tests check
// that such errors have code 2.
platform::Error flagErrorHandler(cli::Command&, platform::Error err) {
    return common::clierr::NewUsageError("%v", err);
}

// Leaves the work to the command framework. Per the tests, the text is empty when no child name is
// close or when suggestions are disabled on cmd.
std::string suggestionsSuffix(cli::Command& cmd, const std::string& typedName) {
    return cmd.FindSuggestions(typedName);
}

// With no arguments the group was named bare, which is allowed so that its run step can print
// help. Otherwise only args[0] is reported. For group "vyrna-cli nimb" and "instnce", the message
// is unknown command "instnce" for "vyrna-cli nimb", followed by the block naming instance.
platform::Error SuggestSubcommand(cli::Command& cmd, const cli::Args& args) {
    if (args.empty()) return {};
    return common::clierr::NewUsageError("unknown command %q for %q%s", args[0], cmd.CommandPath(),
                                         suggestionsSuffix(cmd, args[0]));
}

// Recurses depth first over the whole tree. A command is changed only when it has children and has
// neither a run step nor an argument rule, so a group that defines either keeps its own.
void ApplySuggestionsToParents(cli::Command& c) {
    if (c.HasSubCommands() && !c.RunE && !c.Args) {
        c.Args = SuggestSubcommand;
        // A group named bare prints its help and returns no error, so the exit status stays 0.
        c.RunE = [](cli::Command& self, const cli::Args&) -> platform::Error {
            self.Help();
            return {};
        };
    }
    for (cli::Command* child : c.Commands()) ApplySuggestionsToParents(*child);
}

// Walks from the invoked command up through each parent, so anything beneath help or history is
// skipped too, such as history list. Skipping the two __complete names keeps completion requests
// out of history.
bool shouldRecordHistory(const cli::Command& cmd) {
    for (const cli::Command* c = &cmd; c; c = c->Parent()) {
        const std::string name = c->Name();
        if (name == "help" || name == "history" || name == "__complete" || name == "__completeNoDesc") return false;
    }
    return true;
}

// Runs on every invocation but acts only when both the global settings and the credential store
// exist and credential-storage has no value yet. There are three cases. If credentials already
// exist, storage is pinned to plaintext with a migration notice. If the keyring is unavailable,
// storage falls back to plaintext with setup steps. Otherwise keyring mode is chosen and the
// sensitive fields are loaded from it.
void initCredentialStorageDefault(common::clicfg::Config& cfg, std::ostream& w) {
    if (!cfg.Global || !cfg.Credentials) return;
    if (cfg.Global->CredentialStorageIsSet()) return;
    auto& store = *cfg.Credentials;
    if (store.HasAnyCredentials()) {
        // A truthy result from Set counts as failure: the function returns before switching the
        // store's mode or printing the notice.
        if (cfg.Global->Set("credential-storage", credentials::kModeInsecure)) return;
        store.SetStorageMode(credentials::kModeInsecure);
        w << "Notice: your Vyrna CLI credentials are stored in plaintext.\n"
          << "To migrate them to the OS keyring, run:\n"
          << "  vyrna-cli config set credential-storage keyring --rw\n";
        return;
    }
    // The probe result is truthy when the keyring cannot be used, and its text is quoted in the
    // warning.
    if (auto probe = store.ProbeKeyringAvailability()) {
        w << platform::Sprintf(
                 "Warning: OS keyring is unavailable (%v); defaulting to plaintext credential storage.\n", probe)
          << "To set up the keyring daemon, run:\n"
          << "  sudo apt-get install gnome-keyring libsecret-1-0\n"
          << "  gnome-keyring-daemon --start --components=secrets\n";
        if (cfg.Global->Set("credential-storage", credentials::kModeInsecure)) return;
        store.SetStorageMode(credentials::kModeInsecure);
        return;
    }
    // The setting is written before the mode is switched and the fields are loaded, so a failed
    // write leaves the store in its current mode.
    if (cfg.Global->Set("credential-storage", credentials::kModeKeyring)) return;
    store.SetStorageMode(credentials::kModeKeyring);
    store.loadSensitiveFieldsFromKeyring(w);
}

// Stays silent once accept-env-vars has any explicit value, even false, as the EnvVarHint test
// shows. Otherwise it prints only when at least one credential environment variable is present.
void maybeEmitEnvVarHint(common::clicfg::Config& cfg, std::ostream& w) {
    if (!cfg.Global || cfg.Global->AcceptEnvVarsIsSet()) return;
    if (!common::clicfg::HasAnyCredentialEnvVar()) return;
    w << "hint: credential env vars detected but accept-env-vars is not set — run 'vyrna-cli config set "
         "accept-env-vars true --rw' or set VYRNA_CLI_ACCEPT_ENV_VARS=1\n";
}

// The composed flag hook is built once, when the tree is built. It is captured together with cfg,
// so the returned hook keeps the shared configuration alive.
cli::Hook rootPersistentPreRun(ConfigPtr cfg) {
    auto first = common::flags::ComposeRootPersistentPreRunE(cfg);
    return [cfg, first](cli::Command& cmd, const cli::Args& args) -> platform::Error {
        // A flag hook error stops the chain: no credential setup, history record or background
        // work happens for that invocation.
        if (auto err = first(cmd, args)) return err;
        std::ostream& w = cmd.ErrOrStderr();
        initCredentialStorageDefault(*cfg, w);
        maybeEmitEnvVarHint(*cfg, w);
        if (shouldRecordHistory(cmd)) internal::subcommands::history::Record(cfg.get());
        internal::versioncheck::MaybeHint(&cmd, cfg.get(), cfg->Version);
        internal::versioncheck::Schedule(cmd.Context(), cfg.get(), cfg->Version);
        internal::skillrefresh::MaybeRefresh(cmd.Context(), &cmd, cfg.get(), internal::skillrefresh::Bundle,
                                             kProgramName);
        return {};
    };
}

// No child is added conditionally, so the tree has the same shape for any configuration; only the
// version text comes from cfg.
std::unique_ptr<cli::Command> NewCmd(ConfigPtr cfg) {
    auto root = std::make_unique<cli::Command>(kProgramName, "Allows you to manage Vyrna resources");
    root->Long = "Allows you to manage Vyrna resources. Write operations require --rw.";
    root->Version = cfg->Version;
    // The entry renders every failure itself.
    root->SilenceErrors = true;

    common::flags::RegisterOutputFlag(*root, cfg);
    common::flags::RegisterRwFlag(*root);
    root->SetFlagErrorFunc(flagErrorHandler);
    root->PersistentPreRunE = rootPersistentPreRun(cfg);

    root->AddCommand(subcommands::credential::NewCredentialCmd(cfg));
    root->AddCommand(internal::subcommands::config::NewCmd(cfg));
    root->AddCommand(internal::subcommands::history::NewCmd(cfg));
    root->AddCommand(internal::subcommands::agentcontext::NewCmd(cfg->Version, cfg));
    root->AddCommand(query::NewCmd(cfg));

    // Lets the persistent hooks of every ancestor run, not only those of the nearest one.
    root->EnableTraverseRunHooks = true;
    // Must follow every AddCommand call, so that all groups added above are visited.
    ApplySuggestionsToParents(*root);
    // Wraps whatever post-run hook the root has at this point, so it comes after everything else
    // that sets up the root.
    root->PersistentPostRunE = internal::quip::WrapPostRun(root->PersistentPostRunE);
    return root;
}

}  // namespace vyrnacli::app
