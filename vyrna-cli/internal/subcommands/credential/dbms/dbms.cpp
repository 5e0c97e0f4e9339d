/*
 * Builds the `dbms` command group for stored connection profiles: add, list, remove, use and
 * set-embed. add and set-embed are built here with their own checks, while list, remove and use
 * come from the shared credcommon builders, fed by profiles(), which binds the store's Dbms
 * member, its RemoveDbms method and the field names. Each command holds the shared ConfigPtr and
 * works on its Credentials store. add merges an env file into the flag values, checks required
 * fields and the embed link, then adds the profile and only after that sets the link; set-embed
 * checks both names before changing anything.
 */
#include "vyrna-cli/internal/subcommands/credential/dbms/dbms.h"

#include "common/clierr/clierr.h"
#include "vyrna-cli/internal/subcommands/credential/credcommon/credcommon.h"

namespace vyrnacli::subcommands::credential::dbms {

using common::clicfg::ConfigPtr;
namespace credentials = common::clicfg::credentials;
using common::clierr::NewUsageError;
using platform::Error;
using platform::cli::Args;
using platform::cli::Command;
namespace cc = credcommon;

namespace {

// The six field names handed to the shared builders through profiles(); the JSON listing shows
// keys such as uri and embed_credential.
const std::vector<std::string> dbmsCredentialFields = {"name", "username", "database_name", "uri",
                                                       "embed_credential", "default"};

std::unique_ptr<Command> newAddCmd(ConfigPtr cfg) {
    auto cmd = std::make_unique<Command>("add", "Adds a dbms credential");
    cmd->Long =
        "Adds a connection profile. The first one added becomes the default.\n\n"
        "--embed-credential <name> links an existing embedding credential, so that\n"
        "`query --credential <name>` also takes its embedding settings; `credential dbms set-embed`\n"
        "sets the link later.\n\n"
        "--env <path> imports a cloud-exported credentials file with the keys VYRNA_URI, VYRNA_USERNAME,\n"
        "VYRNA_PASSWORD, VYRNA_DATABASE and NIMB_INSTANCENAME; explicit flags override the file's values.\n"
        "When the password is given neither way and standard input is a terminal, it is asked for\n"
        "without echo.\n\n"
        "The name `desktop` and names beginning with `desktop-connection:` are reserved for the run-time\n"
        "forms of `query --credential`.";
    cmd->Example =
        "# Add a profile from a cloud-exported credentials file\n"
        "vyrna-cli credential dbms add --env ./Vyrna-credentials.txt --rw\n\n"
        "# Add a local profile, typing the password at the prompt\n"
        "vyrna-cli credential dbms add --name local --uri vorn://localhost:7687 --username vyrna --rw\n\n"
        "# Add a profile linked to an embedding credential\n"
        "vyrna-cli credential dbms add --name prod --env ./prod.env --embed-credential openai-small --rw";
    // Marks add as a command that writes to the store, which the write-annotation test requires.
    cc::MarkWrite(*cmd);
    // Kept in a shared_ptr captured by RunE, so the pointers given to the flag parser stay valid
    // as long as the command exists. database defaults to "vyrna", matching the flag default.
    struct Vals {
        std::string name, username, password, uri, database = "vyrna", embedCredential, env;
    };
    auto v = std::make_shared<Vals>();
    cmd->Flags().StringVar(&v->name, "name", "", "(required) Name");
    cmd->Flags().StringVar(&v->username, "username", "", "(required) Username");
    cmd->Flags().StringVar(&v->password, "password", "", "(required) Password");
    cmd->Flags().StringVar(&v->uri, "uri", "", "(required) URI");
    cmd->Flags().StringVar(&v->database, "database-name", "vyrna", "Database name");
    cmd->Flags().StringVar(&v->embedCredential, "embed-credential", "",
                           "Name of an embed credential to link (must already exist; see `credential embed list`)");
    cmd->Flags().StringVar(&v->env, "env", "",
                           "Path to a Vyrna Nimb\u2013exported credentials file. Recognised keys: VYRNA_URI, "
                           "VYRNA_USERNAME, VYRNA_PASSWORD, VYRNA_DATABASE, NIMB_INSTANCENAME. Explicit flags "
                           "override file values.");
    // Order matters: file values first, then required fields, then the link check, then the write.
    cmd->RunE = [cfg, v](Command& c, const Args&) -> Error {
        // Each entry ties a flag to its env-file key and target value; only the password entry
        // carries the extra true, and it is the field prompted for at a terminal and rejected when
        // empty in the file.
        const std::vector<cc::EnvField> fields = {
            {"name", "NIMB_INSTANCENAME", &v->name},
            {"username", "VYRNA_USERNAME", &v->username},
            {"password", "VYRNA_PASSWORD", &v->password, true},
            {"uri", "VYRNA_URI", &v->uri},
            {"database-name", "VYRNA_DATABASE", &v->database},
        };
        // The file only fills values no explicit flag set, e.g. --password overrides an empty
        // VYRNA_PASSWORD.
        if (Error err = cc::ApplyEnvFile(c, cfg, v->env, fields)) return err;
        // database-name is left out of the required list because it always has a default.
        if (Error err = cc::RequireFields(c, {&fields[0], &fields[1], &fields[2], &fields[3]})) return err;
        auto& store = *cfg->Credentials;
        // The link is checked before Add so an unknown name fails with the store unchanged, rather
        // than leaving a profile without its link.
        if (!v->embedCredential.empty() && !store.Embed->credentialExists(v->embedCredential))
            return NewUsageError(
                       "invalid --embed-credential %q: no such embed credential (run `credential embed list` to see "
                       "available)",
                       v->embedCredential)
                .err();
        // Store errors such as a duplicate or reserved name are returned unchanged.
        if (Error err = store.Dbms->Add(v->name, v->username, v->password, v->database, v->uri)) return err;
        // The link is set only after Add, since SetEmbed needs the profile to exist.
        if (!v->embedCredential.empty()) return store.Dbms->SetEmbed(v->name, v->embedCredential);
        return Error();
    };
    return cmd;
}

// Bundles the store member, its remove method and the field names for the list, remove and use
// builders.
cc::Subtree profiles() {
    return cc::SubtreeOf(&credentials::Credentials::Dbms, &credentials::Credentials::RemoveDbms,
                         dbmsCredentialFields);
}

// NoArgs makes `dbms list extra` fail as an unknown command with exit code 1.
std::unique_ptr<Command> newListCmd(ConfigPtr cfg) {
    return cc::NewListCmd(
        cfg,
        {"list", "Lists dbms credentials",
         "Lists the stored connection profiles with any linked embedding credential (empty when unset).\n"
         "Passwords are never printed; a password inside a URI is masked.",
         "# List connection profiles as a table\nvyrna-cli credential dbms list\n\n"
         "# List connection profiles as JSON\nvyrna-cli credential dbms list --format json\n\n"
         "# List connection profiles in toon format\nvyrna-cli credential dbms list --format toon"},
        profiles(), platform::cli::NoArgs);
}

// Removal goes through the shared builder, which refuses without confirmation or both --yes and
// --force.
std::unique_ptr<Command> newRemoveCmd(ConfigPtr cfg) {
    return cc::NewRemoveCmd(
        cfg,
        {"remove <name>", "Removes a dbms credential",
         "Removes a connection profile by name; links held by other profiles are not touched.",
         "# Remove a profile, confirming at the prompt\nvyrna-cli credential dbms remove local --rw\n\n"
         "# Remove a profile non-interactively\nvyrna-cli credential dbms remove local --yes --force --rw\n\n"
         "# Remove a cloud instance's profile\nvyrna-cli credential dbms remove 1a2b3c4d-default --yes --force --rw"},
        profiles());
}

std::unique_ptr<Command> newUseCmd(ConfigPtr cfg) {
    return cc::NewUseCmd(
        cfg,
        {"use <name>", "Sets the default dbms credential to be used",
         "Makes the named profile the default that `query` uses when no --credential, no connection flag,\n"
         "no environment variable and no .env value applies.",
         "# Use the local profile by default\nvyrna-cli credential dbms use local --rw\n\n"
         "# Use a cloud instance's profile by default\nvyrna-cli credential dbms use 1a2b3c4d-default --rw\n\n"
         "# Switch to the production profile\nvyrna-cli credential dbms use prod --rw"},
        profiles());
}

// One or two arguments: the profile name and an optional embedding credential name; three give
// "accepts between 1 and 2 arg(s)".
std::unique_ptr<Command> newSetEmbedCmd(ConfigPtr cfg) {
    auto cmd = std::make_unique<Command>("set-embed <dbms-name> [embed-name]",
                                         "Links (or clears) an embed credential on a dbms credential");
    cmd->Long =
        "Links a connection profile to an existing embedding credential; with only the profile's name\n"
        "it clears the link. A link is needed only for embedding parameters (--param NAME:embed=...,\n"
        "query :embed); with it, `query --credential <dbms-name>` selects both the connection and the\n"
        "embedding settings.";
    cmd->Example =
        "# Link the local profile to an embedding credential\nvyrna-cli credential dbms set-embed local openai-small --rw\n\n"
        "# Clear the link of the local profile\nvyrna-cli credential dbms set-embed local --rw\n\n"
        "# Link a cloud profile to a local embedding model\nvyrna-cli credential dbms set-embed prod ollama-local --rw";
    cc::MarkWrite(*cmd);
    cmd->Args = platform::cli::RangeArgs(1, 2);
    cmd->RunE = [cfg](Command&, const Args& args) -> Error {
        auto& store = *cfg->Credentials;
        // With no second argument the name is empty, which clears the link.
        const std::string embedName = args.size() > 1 ? args[1] : std::string();
        // The profile is checked first, so with both names unknown the profile error is reported.
        if (!store.Dbms->Get(args[0]).ok())
            return NewUsageError("no dbms credential named %q (run `credential dbms list` to see available)", args[0])
                .err();
        // An empty name skips the check, so clearing never depends on the embedding store.
        if (!embedName.empty() && !store.Embed->Get(embedName).ok())
            return NewUsageError("no embed credential named %q (run `credential embed list` to see available)",
                                 embedName)
                .err();
        // Both checks come before this write, so a failed set-embed leaves the credentials file as
        // it was.
        return store.Dbms->SetEmbed(args[0], embedName);
    };
    return cmd;
}

}  // namespace

// Builds the group and attaches its five subcommands, each sharing the same config.
std::unique_ptr<Command> NewCmd(ConfigPtr cfg) {
    auto group = std::make_unique<Command>("dbms", "Manage and view dbms credential values");
    group->Long =
        "Stored connection profiles (URI, username, password, database, optional embed-credential link).\n"
        "`query` uses the default profile, or the one chosen with --credential <name>, when no --uri,\n"
        "VYRNA_URI or .env value is set.";
    group->AddCommand(newAddCmd(cfg));
    group->AddCommand(newListCmd(cfg));
    group->AddCommand(newRemoveCmd(cfg));
    group->AddCommand(newUseCmd(cfg));
    group->AddCommand(newSetEmbedCmd(cfg));
    return group;
}

}  // namespace vyrnacli::subcommands::credential::dbms
