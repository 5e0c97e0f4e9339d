/*
 * Assembles the credential command tree: the nimb-client subtree built here, plus the dbms and
 * embed subtrees. Only add is written by hand. list, remove and use come from the credcommon
 * builders, each given a Subtree bound to the store's Nimb collection and its RemoveNimb method.
 * add parses flags into a shared Vals record. Its RunE then fills unset fields from --env,
 * requires all three fields, and hands them to the store.
 */
#include "vyrna-cli/internal/subcommands/credential/credential.h"

#include "vyrna-cli/internal/subcommands/credential/credcommon/credcommon.h"
#include "vyrna-cli/internal/subcommands/credential/dbms/dbms.h"
#include "vyrna-cli/internal/subcommands/credential/embed/embed.h"

namespace vyrnacli::subcommands::credential {

using common::clicfg::ConfigPtr;
namespace credentials = common::clicfg::credentials;
using platform::Error;
using platform::cli::Args;
using platform::cli::Command;
namespace cc = credcommon;

namespace {

// Table columns of the list output, in display order.
const std::vector<std::string> kNimbColumns = {"name", "type", "identifier", "default"};

std::unique_ptr<Command> newCredentialAddCmd(ConfigPtr cfg) {
    auto cmd = std::make_unique<Command>("add", "Adds an nimb-client credential");
    cmd->Long =
        "Adds an nimb-client credential (client ID and client secret) for the Nimb console API.\n\n"
        "The first nimb-client credential added becomes the default; switch with\n"
        "`credential nimb-client use <name>`.\n\n"
        "--env <path> imports a Nimb console-exported credentials file with the keys CLIENT_ID,\n"
        "CLIENT_SECRET and CLIENT_NAME; explicit flags override the file's values. When the client\n"
        "secret is given neither way and standard input is a terminal, it is asked for without echo.";
    cmd->Example =
        "# Add a credential from the console-exported file\n"
        "vyrna-cli credential nimb-client add --env ./nimb-client.txt --rw\n\n"
        "# Add a credential from the file under another name\n"
        "vyrna-cli credential nimb-client add --name work --env ./nimb-client.txt --rw\n\n"
        "# Add a credential, typing the client secret at the prompt\n"
        "vyrna-cli credential nimb-client add --name work --client-id <client-id> --rw";
    cc::MarkWrite(*cmd);
    struct Vals {
        std::string name, clientId, clientSecret, env;
    };
    // The flag variables live in a shared_ptr that RunE captures. The pointers given to the flag
    // set therefore stay valid as long as the command holds that lambda.
    auto v = std::make_shared<Vals>();
    cmd->Flags().StringVar(&v->name, "name", "", "(required) Name");
    cmd->Flags().StringVar(&v->clientId, "client-id", "", "(required) Client ID");
    cmd->Flags().StringVar(&v->clientSecret, "client-secret", "", "(required) Client secret");
    cmd->Flags().StringVar(&v->env, "env", "",
                           "Path to an Nimb console\u2013exported nimb-client credentials file. Recognised keys: "
                           "CLIENT_ID, CLIENT_SECRET, CLIENT_NAME. Explicit flags override file values.");
    cmd->RunE = [cfg, v](Command& c, const Args&) -> Error {
        // Field order matters: RequireFields checks name, then client ID, then secret, so a
        // missing name is reported first. Only the secret is prompted for and registered for
        // redaction.
        const std::vector<cc::EnvField> fields = {
            {"name", "CLIENT_NAME", &v->name},
            {"client-id", "CLIENT_ID", &v->clientId},
            {"client-secret", "CLIENT_SECRET", &v->clientSecret, true},
        };
        // The file fills only flags not given on the command line, and this happens before the
        // required check runs.
        if (Error err = cc::ApplyEnvFile(c, cfg, v->env, fields)) return err;
        // Pointers into fields are valid here because the vector lives until RunE returns.
        if (Error err = cc::RequireFields(c, {&fields[0], &fields[1], &fields[2]})) return err;
        // Any failure the store reports becomes the command's error.
        return cfg->Credentials->Nimb->Add(v->name, v->clientId, v->clientSecret);
    };
    return cmd;
}

// Each call builds a new Subtree, so the three commands hold separate copies over the same
// collection.
cc::Subtree nimbClients() {
    return cc::SubtreeOf(&credentials::Credentials::Nimb, &credentials::Credentials::RemoveNimb, kNimbColumns);
}

std::unique_ptr<Command> newCredentialListCmd(ConfigPtr cfg) {
    return cc::NewListCmd(
        cfg,
        {"list", "List nimb-client credentials",
         "Lists the stored nimb-client credentials. The `default` column marks the credential that\n"
         "`nimb` commands use when nothing else selects one. Client secrets and access tokens are never shown.",
         "# List nimb-client credentials as a table\nvyrna-cli credential nimb-client list\n\n"
         "# List nimb-client credentials as JSON\nvyrna-cli credential nimb-client list --format json\n\n"
         "# List nimb-client credentials in toon format\nvyrna-cli credential nimb-client list --format toon"},
        nimbClients());
}

std::unique_ptr<Command> newCredentialRemoveCmd(ConfigPtr cfg) {
    return cc::NewRemoveCmd(
        cfg,
        {"remove", "Removes an nimb-client credential",
         "Removes an nimb-client credential by name, together with its secrets in the keyring.",
         "# Remove a credential, confirming at the prompt\nvyrna-cli credential nimb-client remove work --rw\n\n"
         "# Remove a credential non-interactively\nvyrna-cli credential nimb-client remove work --yes --force --rw\n\n"
         "# Remove a credential from a script\nvyrna-cli credential nimb-client remove old-client --yes --force --rw"},
        nimbClients());
}

std::unique_ptr<Command> newCredentialUseCmd(ConfigPtr cfg) {
    return cc::NewUseCmd(
        cfg,
        {"use", "Sets the default nimb-client credential to be used",
         "Makes the named nimb-client credential the default of the `nimb` commands.",
         "# Use the credential named work\nvyrna-cli credential nimb-client use work --rw\n\n"
         "# Switch back to another credential\nvyrna-cli credential nimb-client use personal --rw\n\n"
         "# Make the CI client the default\nvyrna-cli credential nimb-client use ci --rw"},
        nimbClients());
}

}  // namespace

std::unique_ptr<Command> NewNimbClientCredentialCmd(ConfigPtr cfg) {
    auto group = std::make_unique<Command>("nimb-client", "Manage and view nimb-client credential values");
    group->Long =
        "Nimb console API client credentials (client ID and client secret), needed by every `nimb`\n"
        "subcommand that calls the console API. The first one added becomes the default.";
    group->AddCommand(newCredentialAddCmd(cfg));
    group->AddCommand(newCredentialListCmd(cfg));
    group->AddCommand(newCredentialRemoveCmd(cfg));
    group->AddCommand(newCredentialUseCmd(cfg));
    return group;
}

// No RunE is set on this group; it only nests the three subtrees.
std::unique_ptr<Command> NewCredentialCmd(ConfigPtr cfg) {
    auto group = std::make_unique<Command>("credential", "Manage and view credential values");
    group->Long =
        "Manage and view the stored credentials, in three subtrees:\n\n"
        "  nimb-client  Nimb console API client credentials\n"
        "  dbms         Vyrna Vorn connection profiles that `query` uses\n"
        "  embed        embedding-provider credentials that `query --param NAME:embed=...` and\n"
        "               `query :embed` use\n\n"
        "`query --credential desktop` and `query --credential desktop-connection:<uuid>` are resolved at\n"
        "run time against the running Desktop application and are not stored here (the Desktop\n"
        "application owns them); `vyrna-cli desktop list` shows the Desktop's saved connections.";
    group->AddCommand(NewNimbClientCredentialCmd(cfg));
    group->AddCommand(dbms::NewCmd(cfg));
    group->AddCommand(embed::NewCmd(cfg));
    return group;
}

}  // namespace vyrnacli::subcommands::credential
