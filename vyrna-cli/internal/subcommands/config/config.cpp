/*
 * Builds the `config` command group, with get, list and set subcommands that share one
 * configuration. ResolveConfigKey turns each key argument into a scope and a bare key. get and set
 * branch on that scope: "nimb", "flag", or the global settings otherwise. get and list wrap their
 * entries in entriesData, so PrintBodyMap can print either table rows or the entry's own JSON
 * form. get and set resolve the key twice. The first time is in Args, so a bad key is refused
 * before RunE runs. The second time is in RunE, to use the result.
 */
#include "vyrna-cli/internal/subcommands/config/config.h"

#include <nlohmann/json.hpp>

#include "common/clierr/clierr.h"
#include "common/output/output.h"
#include "platform/json/json.h"

namespace vyrnacli::internal::subcommands::config {

using common::clicfg::ConfigPtr;
using platform::Error;
using platform::cli::Args;
using platform::cli::Command;

namespace {

// A printable entry list: rows for tables, its own JSON form for json and toon.
class entriesData : public common::output::ResponseData {
public:
    entriesData(platform::json::Value rows, platform::json::Value form) : rows_(std::move(rows)), form_(std::move(form)) {}
    // The table path and the JSON path read different stored values, so the rows and the JSON form
    // may differ in shape. WriteJSON writes the form unchanged.
    platform::json::Value AsArray() const override { return rows_; }
    void WriteJSON(platform::json::Writer& w) const override { w.Write(form_); }

private:
    platform::json::Value rows_, form_;
};

// Copies the rows into a JSON array, keeping their order. An empty input gives an empty array.
platform::json::Value toArray(const std::vector<platform::json::Value>& rows) {
    platform::json::Value a = platform::json::Value::array();
    for (const auto& r : rows) a.push_back(r);
    return a;
}

// Header of the two table columns that get and list share.
const std::vector<std::string> kColumns = {"key", "value"};

// Completion of the key argument: the global keys in order, then the cloud keys with their prefix.
platform::cli::CompletionFunc keyCompletion(ConfigPtr cfg) {
    // Completion of the key argument; args holds the positional arguments already typed.
    return [cfg](Command&, const Args& args, const std::string&) {
        platform::cli::Completions c;
        c.directive = platform::cli::ShellCompDirectiveNoFileComp;
        // Only the first argument is a key. Once it is typed, no candidates are offered, and file
        // completion stays off.
        if (!args.empty()) return c;
        for (const auto& k : cfg->Global->ValidConfigKeys) c.candidates.push_back(k);
        // Skips a cloud key that is also a global key, because the "nimb."-prefixed form of a
        // global key is refused as invalid.
        for (const auto& k : cfg->Nimb->ValidConfigKeys)
            if (!cfg->Global->IsValidConfigKey(k)) c.candidates.push_back("nimb." + k);
        return c;
    };
}


std::unique_ptr<Command> newGetCmd(ConfigPtr cfg) {
    auto cmd = std::make_unique<Command>("get <key>", "Displays the specified configuration value");
    cmd->Example =
        "# Get the active output format\nvyrna-cli config get format\n\n# Get the active output format as JSON\n"
        "vyrna-cli config get format --format json\n\n# Get an nimb-scoped key via dot-notation\n"
        "vyrna-cli config get nimb.default-workspace --format json";
    cmd->ValidArgsFunction = keyCompletion(cfg);
    // Runs before RunE: first the argument count, then the key. SilenceUsage is still unset at
    // this point, so an unknown key fails with the usage text printed.
    cmd->Args = [cfg](Command& c, const Args& args) -> Error {
        if (Error err = platform::cli::ExactArgs(1)(c, args)) return err;
        auto r = common::clicfg::ResolveConfigKey(args[0], *cfg);
        return r.ok() ? Error() : r.error();
    };
    // Resolves again because Args keeps no result.
    cmd->RunE = [cfg](Command& c, const Args& args) -> Error {
        auto r = common::clicfg::ResolveConfigKey(args[0], *cfg);
        // A failure here silences usage, unlike the same failure in Args.
        if (!r.ok()) {
            c.SilenceUsage = true;
            return r.error();
        }
        common::clicfg::PrintableConfigEntry entry;
        // The scope picks the source. Nimb entries come from the cloud settings, flag entries pair
        // the key with its enabled state, and every other key comes from the global settings.
        if (r->scope == "nimb") {
            entry = cfg->Nimb->GetPrintable(r->key);
        } else if (r->scope == "flag") {
            entry = {r->key, cfg->Flags->Enabled(r->key)};
        } else {
            entry = cfg->Global->GetPrintable(r->key);
        }
        entriesData data(toArray(entry.AsArray()), entry.ToJSON());
        common::output::PrintBodyMap(c, *cfg, data, kColumns);
        return Error();
    };
    return cmd;
}

std::unique_ptr<Command> newListCmd(ConfigPtr cfg) {
    auto cmd = std::make_unique<Command>("list", "Lists the current global configuration values");
    cmd->Example =
        "# List all configuration values as a table\nvyrna-cli config list\n\n"
        "# List all configuration values as JSON (machine-readable)\nvyrna-cli config list --format json\n\n"
        "# List all configuration values in toon format\nvyrna-cli config list --format toon";
    cmd->Args = platform::cli::NoArgs;
    cmd->RunE = [cfg](Command& c, const Args&) -> Error {
        // Covers the whole configuration, nimb.-prefixed cloud keys included, in one entry set.
        auto printable = cfg->Printable();
        entriesData data(toArray(printable.AsArray()), printable.ToJSON());
        common::output::PrintBodyMap(c, *cfg, data, kColumns);
        return Error();
    };
    return cmd;
}

std::unique_ptr<Command> newSetCmd(ConfigPtr cfg) {
    auto cmd = std::make_unique<Command>("set <key> <value>",
                                         "Sets the specified configuration value to the provided value");
    cmd->Example =
        "# Set the default output format to JSON\nvyrna-cli config set format json --rw\n\n# Disable telemetry\n"
        "vyrna-cli config set telemetry false --rw\n\n# Set the default Nimb workspace via dot-notation\n"
        "vyrna-cli config set nimb.default-workspace my-org-id/my-project-id --rw";
    // Marks set as a command that changes the store.
    cmd->Annotations["write"] = "true";
    cmd->ValidArgsFunction = keyCompletion(cfg);
    cmd->Args = [cfg](Command& c, const Args& args) -> Error {
        if (Error err = platform::cli::ExactArgs(2)(c, args)) return err;
        auto r = common::clicfg::ResolveConfigKey(args[0], *cfg);
        return r.ok() ? Error() : r.error();
    };
    cmd->RunE = [cfg](Command& c, const Args& args) -> Error {
        auto r = common::clicfg::ResolveConfigKey(args[0], *cfg);
        // Usage is silenced before any possible failure. A rejected value therefore reports only
        // its error, without the usage text.
        c.SilenceUsage = true;
        if (!r.ok()) return r.error();
        const std::string& value = args[1];
        // Order of dispatch: nimb and flag scopes first. Then credential-storage, which has its
        // own setter, ahead of the generic global Set. Each setter's error is returned as the
        // command's error.
        if (r->scope == "nimb") return cfg->Nimb->Set(r->key, value);
        if (r->scope == "flag") return cfg->Flags->SetFromConfigCmd(r->key, value);
        if (r->key == "credential-storage") return cfg->SetCredentialStorage(value);
        return cfg->Global->Set(r->key, value);
    };
    return cmd;
}

}  // namespace

std::unique_ptr<Command> NewCmd(ConfigPtr cfg) {
    auto group = std::make_unique<Command>("config", "Manage and view global configuration values");
    group->AddCommand(newGetCmd(cfg));
    group->AddCommand(newListCmd(cfg));
    group->AddCommand(newSetCmd(cfg));
    return group;
}

}  // namespace vyrnacli::internal::subcommands::config
