/*
 * Builds a description of the live command tree for agents and prints it as JSON, TOON or a table.
 * BuildContext walks the root's children through walkChildren, walkCommand and collectFlags,
 * copying each available command's text, aliases and flags into a Context. It adds fixed exit
 * codes, error-code names from the shared registry and the valid output formats. NewCmd's run
 * function picks the renderer: MarshalJSON streams the JSON, renderToon goes through the ordered
 * tree from ToJSON, and renderTable flattens the tree into rows. ToJSON and MarshalJSON write the
 * same keys in the same order and must be changed together.
 */
#include <nlohmann/json.hpp>

#include "vyrna-cli/internal/subcommands/agentcontext/agentcontext.h"

#include <algorithm>
#include <cctype>
#include <ostream>
#include <set>

#include "common/clicfg/clicfg.h"
#include "common/clierr/clierr.h"
#include "common/output/output.h"
#include "platform/cli/command.h"
#include "platform/json/json.h"
#include "platform/table/table.h"
#include "platform/toon/toon.h"

namespace vyrnacli::internal::subcommands::agentcontext {
namespace {

namespace cli = platform::cli;
using platform::json::Ordered;

// Each flag becomes an object with all six keys always present, even when shorthand or default is
// empty.
Ordered flagJSON(const Flag& f) {
    Ordered o = Ordered::object();
    o["name"] = f.Name;
    o["shorthand"] = f.Shorthand;
    o["type"] = f.Type;
    o["default"] = f.Default;
    o["description"] = f.Description;
    o["inherited"] = f.Inherited;
    return o;
}

// Declared ahead because commandJSON and commandsJSON call each other to nest subcommands.
Ordered commandsJSON(const std::map<std::string, Command>& m);

// Writes the same keys in the same order as writeCommand. A key added here must be added there
// too, or the JSON and TOON outputs differ.
Ordered commandJSON(const Command& c) {
    Ordered o = Ordered::object();
    o["use"] = c.Use;
    o["short"] = c.Short;
    o["long"] = c.Long;
    o["example"] = c.Example;
    o["aliases"] = Ordered::array();
    for (const auto& a : c.Aliases) o["aliases"].push_back(a);
    o["hidden"] = c.Hidden;
    o["deprecated"] = c.Deprecated;
    o["flags"] = Ordered::array();
    for (const auto& f : c.Flags) o["flags"].push_back(flagJSON(f));
    o["subcommands"] = commandsJSON(c.Subcommands);
    return o;
}

// Keys come out in the map's sorted order, so the output order is stable between runs.
Ordered commandsJSON(const std::map<std::string, Command>& m) {
    Ordered o = Ordered::object();
    for (const auto& [k, v] : m) o[k] = commandJSON(v);
    return o;
}

Ordered stringMapJSON(const std::map<std::string, std::string>& m) {
    Ordered o = Ordered::object();
    for (const auto& [k, v] : m) o[k] = v;
    return o;
}

void writeCommands(platform::json::Writer& w, const std::map<std::string, Command>& m);

// The streaming twin of commandJSON, used for the json format. Flag objects are written inline
// with the same keys as flagJSON.
void writeCommand(platform::json::Writer& w, const Command& c) {
    w.BeginObject();
    w.Field("use", c.Use);
    w.Field("short", c.Short);
    w.Field("long", c.Long);
    w.Field("example", c.Example);
    w.Key("aliases");
    w.BeginArray();
    for (const auto& a : c.Aliases) w.String(a);
    w.EndArray();
    w.Field("hidden", c.Hidden);
    w.Field("deprecated", c.Deprecated);
    w.Key("flags");
    w.BeginArray();
    for (const auto& f : c.Flags) {
        w.BeginObject();
        w.Field("name", f.Name);
        w.Field("shorthand", f.Shorthand);
        w.Field("type", f.Type);
        w.Field("default", f.Default);
        w.Field("description", f.Description);
        w.Field("inherited", f.Inherited);
        w.EndObject();
    }
    w.EndArray();
    w.Key("subcommands");
    writeCommands(w, c.Subcommands);
    w.EndObject();
}

void writeCommands(platform::json::Writer& w, const std::map<std::string, Command>& m) {
    w.BeginObject();
    for (const auto& [k, v] : m) {
        w.Key(k);
        writeCommand(w, v);
    }
    w.EndObject();
}

void writeStringMap(platform::json::Writer& w, const std::map<std::string, std::string>& m) {
    w.BeginObject();
    for (const auto& [k, v] : m) w.Field(k, v);
    w.EndObject();
}

// A flag without a value object gets an empty type.
void addFlag(std::vector<Flag>& out, const cli::Flag& f, bool inherited) {
    out.push_back(Flag{f.Name, f.Shorthand, f.Value ? f.Value->Type() : "", f.DefValue, f.Usage, inherited});
}

// The ordered tree is serialised and parsed again to get the generic JSON value that the TOON
// encoder takes. A parse or encode failure is returned as the command's error.
platform::Error renderToon(cli::Command& cmd, const Context& ctx) {
    auto generic = platform::json::Parse(platform::json::Marshal(ToJSON(ctx)));
    if (!generic.ok()) return generic.error();
    auto text = platform::toon::Encode(*generic);
    if (!text.ok()) return text.error();
    cmd.OutOrStdout() << *text << "\n";
    return {};
}

// Rows are sorted by the full path string. Since a space sorts before '-', "vyrna-cli a b" comes
// before "vyrna-cli a-x". The stable sort keeps equal paths in walk order.
platform::Error renderTable(cli::Command& cmd, const Context& ctx) {
    auto rows = flattenCommands("vyrna-cli", ctx.Commands);
    std::stable_sort(rows.begin(), rows.end(), [](const auto& a, const auto& b) { return a[0] < b[0]; });
    auto& out = cmd.OutOrStdout();
    out << platform::table::Render({"path", "aliases", "short"}, rows) << "\n";
    out << "cli_version: " << ctx.CliVersion << "\n";
    out << "schema_version: " << ctx.SchemaVersion << "\n";
    out << "async_flag: " << ctx.AsyncFlag << "\n";
    return {};
}

}  // namespace

// Allocated once and never freed, so the returned reference stays valid even during static
// destruction. The keys are the exit codes written as strings.
const std::map<std::string, std::string>& exitCodes() {
    static const auto* m = new std::map<std::string, std::string>{
        {"0", "success"},
        {"1", "general error"},
        {"2", "usage error: bad flag, missing argument, or malformed invocation"},
        {"3", "not found: resource doesn't exist"},
        {"4", "auth error: authentication or authorization failed"},
        {"5", "conflict: request conflicts with current resource state"},
        {"6", "validation error: input payload rejected by validation"},
        {"7", "rate limited: upstream signalled rate limit"},
        {"8", "upstream error: transient API failure; retry may succeed"},
    };
    return *m;
}

const std::map<std::string, std::string>& errorCodes() {
    static const auto* m = [] {
        auto* out = new std::map<std::string, std::string>;
        // Keyed by each code's name, not by its key in the registry. If two codes share a name,
        // the one visited last wins.
        for (const auto& [code, meta] : common::clierr::Codes()) (*out)[meta.Name] = meta.Description;
        return out;
    }();
    return *m;
}

// Leading whitespace is skipped, and the word up to the next space or tab is lower-cased: "  Get
// <id>" gives "get", and a blank use gives empty text.
std::string firstToken(const std::string& use) {
    size_t b = use.find_first_not_of(" \t\r\n");
    if (b == std::string::npos) return "";
    size_t e = use.find_first_of(" \t", b);
    std::string key = use.substr(b, e == std::string::npos ? std::string::npos : e - b);
    for (auto& c : key) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return key;
}

std::vector<Flag> collectFlags(cli::Command& cmd) {
    std::vector<Flag> out;
    std::set<std::string> seen;
    // Local flags go first, so an inherited flag with the same name is treated as shadowed and
    // dropped. Hidden flags are left out on both passes.
    cmd.LocalFlags().VisitAll([&](cli::Flag& f) {
        if (f.Hidden) return;
        addFlag(out, f, false);
        seen.insert(f.Name);
    });
    cmd.InheritedFlags().VisitAll([&](cli::Flag& f) {
        if (f.Hidden || seen.count(f.Name)) return;
        addFlag(out, f, true);
        seen.insert(f.Name);
    });
    // Sorted by name, so the output does not depend on the order in which flags were registered.
    std::stable_sort(out.begin(), out.end(), [](const Flag& a, const Flag& b) { return a.Name < b.Name; });
    return out;
}

Command walkCommand(cli::Command& cmd, int depth) {
    Command c;
    c.Use = cmd.Use;
    c.Short = cmd.Short;
    c.Long = cmd.Long;
    c.Example = cmd.Example;
    c.Aliases = cmd.Aliases;
    c.Deprecated = cmd.Deprecated;
    c.Flags = collectFlags(cmd);
    // depth is passed on unchanged; walkChildren adds one for each level it descends.
    c.Subcommands = walkChildren(cmd, depth);
    return c;
}

std::map<std::string, Command> walkChildren(cli::Command& parent, int depth) {
    std::map<std::string, Command> out;
    // The cap stops the walk at kMaxDepth levels below the root, so a command at the limit gets an
    // empty subcommands map.
    if (depth >= kMaxDepth) return out;
    for (cli::Command* child : parent.Commands()) {
        if (!child->IsAvailableCommand()) continue;
        // Children are keyed by the lower-cased first word of Use. If two children share a first
        // word, only the later one is kept.
        out[firstToken(child->Use)] = walkCommand(*child, depth + 1);
    }
    return out;
}

// SchemaVersion is not set here and keeps whatever value a Context starts with.
Context BuildContext(cli::Command& root, const std::string& cliVersion) {
    Context ctx;
    ctx.CliVersion = cliVersion;
    ctx.Binary = "vyrna-cli";
    ctx.Commands = walkChildren(root, 0);
    ctx.ExitCodes = exitCodes();
    ctx.ErrorCodes = errorCodes();
    ctx.OutputFormats = common::clicfg::ValidFormatValues();
    ctx.AsyncFlag = "--wait";
    return ctx;
}

Ordered ToJSON(const Context& ctx) {
    Ordered o = Ordered::object();
    o["schema_version"] = ctx.SchemaVersion;
    o["cli_version"] = ctx.CliVersion;
    o["binary"] = ctx.Binary;
    o["commands"] = commandsJSON(ctx.Commands);
    o["exit_codes"] = stringMapJSON(ctx.ExitCodes);
    o["error_codes"] = stringMapJSON(ctx.ErrorCodes);
    o["output_formats"] = Ordered::array();
    for (const auto& f : ctx.OutputFormats) o["output_formats"].push_back(f);
    o["async_flag"] = ctx.AsyncFlag;
    return o;
}

// Writes straight into the string without building a tree, using the same key order as ToJSON.
std::string MarshalJSON(const Context& ctx) {
    std::string out;
    platform::json::Writer w(out);
    w.BeginObject();
    w.Field("schema_version", ctx.SchemaVersion);
    w.Field("cli_version", ctx.CliVersion);
    w.Field("binary", ctx.Binary);
    w.Key("commands");
    writeCommands(w, ctx.Commands);
    w.Key("exit_codes");
    writeStringMap(w, ctx.ExitCodes);
    w.Key("error_codes");
    writeStringMap(w, ctx.ErrorCodes);
    w.Key("output_formats");
    w.BeginArray();
    for (const auto& f : ctx.OutputFormats) w.String(f);
    w.EndArray();
    w.Field("async_flag", ctx.AsyncFlag);
    w.EndObject();
    return out;
}

// Rows come out parent first, then its subcommands, each as path, comma-joined aliases and short
// text. With prefix "vyrna-cli", a key "nimb" holding "instance" gives "vyrna-cli nimb" and then
// "vyrna-cli nimb instance".
std::vector<std::vector<std::string>> flattenCommands(const std::string& prefix,
                                                      const std::map<std::string, Command>& commands) {
    std::vector<std::vector<std::string>> rows;
    for (const auto& [key, c] : commands) {
        std::string path = prefix + " " + key;
        std::string aliases;
        for (size_t i = 0; i < c.Aliases.size(); ++i) aliases += (i ? "," : "") + c.Aliases[i];
        rows.push_back({path, aliases, c.Short});
        auto sub = flattenCommands(path, c.Subcommands);
        rows.insert(rows.end(), sub.begin(), sub.end());
    }
    return rows;
}

std::unique_ptr<cli::Command> NewCmd(std::string version, std::shared_ptr<common::clicfg::Config> cfg) {
    auto cmd = std::make_unique<cli::Command>("agent-context", "Emit the full CLI shape as JSON for AI-agent discovery");
    cmd->Long =
        "Emit a stable JSON envelope describing the vyrna-cli command tree, exit codes, error categories, supported "
        "output formats, and the canonical async flag — intended for AI agents discovering the CLI's surface.\n\n"
        "The envelope (schema_version 1) carries: schema_version, cli_version, binary, commands (recursive tree of "
        "every visible subcommand with use/short/long/example/aliases/deprecated/flags/subcommands), exit_codes, "
        "error_codes, output_formats, and async_flag. The commands tree is reflected from the live command tree at "
        "every invocation, so a new subcommand, flag or alias surfaces with no regeneration step.\n\n"
        "JSON is the canonical machine view. On a TTY, --format defaults to a degraded flat command-list table. The "
        "same envelope is also available via --format toon. See the developer notes for the schema-versioning rules "
        "and the fixed values of the envelope.";
    cmd->Example =
        "# Emit the agent-context envelope as JSON (default when piped)\nvyrna-cli agent-context\n\n# Emit the "
        "envelope as JSON and list the top-level commands\nvyrna-cli agent-context --format json | jq '.commands | "
        "keys'\n\n# Inspect the flags exposed by a specific leaf via the envelope\nvyrna-cli agent-context --format "
        "json | jq -e '.commands.nimb.subcommands.instance.subcommands.list.flags'";
    cmd->Args = cli::ArbitraryArgs;
    // cfg is dereferenced on every run, so it must not be null.
    cmd->RunE = [version = std::move(version), cfg](cli::Command& c, const cli::Args&) -> platform::Error {
        // The tree is taken from c.Root(), not from this command, so the whole program is
        // described wherever agent-context sits.
        Context ctx = BuildContext(c.Root(), version);
        const std::string format = common::output::ResolveOutput(c, *cfg);
        // Any format other than toon or table, including json, falls through to the streamed JSON.
        if (format == "toon") return renderToon(c, ctx);
        if (format == "table") return renderTable(c, ctx);
        c.OutOrStdout() << MarshalJSON(ctx) << "\n";
        return {};
    };
    return cmd;
}

}  // namespace vyrnacli::internal::subcommands::agentcontext
