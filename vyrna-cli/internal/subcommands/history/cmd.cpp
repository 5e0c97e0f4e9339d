#include <algorithm>
#include <ostream>

#include <nlohmann/json.hpp>

#include "common/clicfg/clicfg.h"
#include "common/clierr/clierr.h"
#include "common/output/output.h"
#include "platform/cli/command.h"
#include "platform/json/json.h"
#include "vyrna-cli/internal/subcommands/history/history.h"
#include "vyrna-cli/internal/timefmt/timefmt.h"

namespace vyrnacli::internal::subcommands::history {
namespace {

namespace cli = platform::cli;
using platform::json::Value;

Value rowOf(const Entry& e) {
    Value row = Value::object();
    row["time"] = timefmt::FormatRFC3339(e.Time);
    row["command"] = e.Command;
    row["invoker"] = e.Invoker;
    row["version"] = e.Version;
    if (!e.Workspace.empty()) row["workspace"] = e.Workspace;
    if (!e.Credential.empty()) row["credential"] = e.Credential;
    return row;
}

// The entries as printable rows; times in whole seconds.
class historyRows : public common::output::ResponseData {
public:
    explicit historyRows(const std::vector<Entry>& entries) : entries_(entries) {}
    Value AsArray() const override {
        Value rows = Value::array();
        for (const auto& e : entries_) rows.push_back(rowOf(e));
        return rows;
    }
    void WriteJSON(platform::json::Writer& w) const override { w.Write(AsArray()); }

private:
    const std::vector<Entry>& entries_;
};

std::unique_ptr<cli::Command> newListCmd(std::shared_ptr<common::clicfg::Config> cfg) {
    auto cmd = std::make_unique<cli::Command>("list", "List recently run vyrna-cli commands, newest first");
    cmd->Long =
        "List the most recent vyrna-cli commands recorded in the local history log, newest first. Shows the last 20 "
        "entries by default; override with --limit. The default and table views render the human form `[time] "
        "<command> {invoker:...}`; --format json|toon emits the structured entries.";
    cmd->Example =
        "# Show the last 20 commands, newest first\nvyrna-cli history list\n\n# Show the last 5 commands\nvyrna-cli "
        "history list --limit 5\n\n# Emit the full structured history as JSON\nvyrna-cli history list --format json";
    cmd->Args = cli::NoArgs;
    auto limit = std::make_shared<int>(20);
    cmd->Flags().IntVar(limit.get(), "limit", 20, "Maximum number of entries to show, newest first (0 = all)");
    cmd->RunE = [cfg, limit](cli::Command& c, const cli::Args&) -> platform::Error {
        auto loaded = Load(cfg.get());
        if (!loaded.ok()) {
            c.SilenceUsage = true;
            return loaded.error();
        }
        std::vector<Entry> entries = std::move(*loaded);
        std::reverse(entries.begin(), entries.end());
        if (*limit > 0 && static_cast<size_t>(*limit) < entries.size()) entries.resize(static_cast<size_t>(*limit));
        const std::string format = common::output::ResolveOutput(c, *cfg);
        if (format == "json" || format == "toon") {
            common::output::PrintBodyMap(c, *cfg, historyRows(entries), {});
            return {};
        }
        for (const auto& e : entries) c.OutOrStdout() << HumanLine(e) << "\n";
        return {};
    };
    return cmd;
}

std::unique_ptr<cli::Command> newClearCmd(std::shared_ptr<common::clicfg::Config> cfg) {
    auto cmd = std::make_unique<cli::Command>("clear", "Empty the local command history log");
    cmd->Long =
        "Empty the local command history log. This is destructive and irreversible, so it requires --force. "
        "Recording of future commands is unaffected (controlled by the `history-enabled` config key).";
    cmd->Example =
        "# Clearing requires --force; this errors with guidance\nvyrna-cli history clear\n\n# Empty the history "
        "log\nvyrna-cli history clear --force --rw";
    cmd->Args = cli::NoArgs;
    cmd->Annotations["write"] = "true";
    auto force = std::make_shared<bool>(false);
    cmd->Flags().BoolVar(force.get(), "force", false, "Confirm clearing the history log");
    cmd->RunE = [cfg, force](cli::Command& c, const cli::Args&) -> platform::Error {
        c.SilenceUsage = true;
        if (!*force)
            return common::clierr::NewUsageError(
                "refusing to clear history without confirmation; re-run with --force");
        if (auto err = Clear(cfg.get())) return err;
        c.OutOrStdout() << "History cleared.\n";
        return {};
    };
    return cmd;
}

}  // namespace

std::unique_ptr<cli::Command> NewCmd(std::shared_ptr<common::clicfg::Config> cfg) {
    auto cmd = std::make_unique<cli::Command>("history", "View and manage the local command history log");
    cmd->Long =
        "View and manage the local, best-effort log of vyrna-cli commands you have run. Each command is recorded as "
        "one redacted JSON line in a history file alongside config.json. Recording is controlled by the "
        "`history-enabled` and `history-limit` config keys.";
    cmd->AddCommand(newListCmd(cfg));
    cmd->AddCommand(newClearCmd(cfg));
    return cmd;
}

}  // namespace vyrnacli::internal::subcommands::history
