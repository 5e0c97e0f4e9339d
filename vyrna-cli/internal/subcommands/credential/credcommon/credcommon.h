// What the credential commands share: --env import, required fields, secret prompts and list output.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "common/clicfg/clicfg.h"
#include "common/clicfg/credentials/credentials.h"
#include "common/output/output.h"
#include "platform/base/error.h"
#include "platform/cli/command.h"

namespace vyrnacli::subcommands::credential::credcommon {

using common::clicfg::ConfigPtr;
using platform::Error;
using platform::cli::Command;

// Reads a secret typed at the terminal without echo. Replaceable (process-wide).
extern std::function<platform::Result<std::string>()> readSecret;

// One field of an add command that an --env file can fill.
struct EnvField {
    std::string flag;    // flag name without dashes
    std::string key;     // key in the --env file
    std::string* value;  // the flag's variable
    bool secret = false;  // prompted for at a terminal when still empty
};

// Fills the fields that the command line left unset from the --env file at path (nothing when the
// path is empty); a recognised key with an empty value is a usage error unless its flag was given.
Error ApplyEnvFile(Command& cmd, const ConfigPtr& cfg, const std::string& path, const std::vector<EnvField>& fields);

// Each of the required fields, in order, must hold a value; a secret still empty is asked for when
// standard input is a terminal. Every secret value is registered for redaction.
Error RequireFields(Command& cmd, const std::vector<const EnvField*>& required);

// Marks cmd as a command that changes the store.
void MarkWrite(Command& cmd);

// The help texts of one command.
struct Help {
    std::string use, shortText, longText, example;
};

// What the list, use and remove commands of one subtree act on.
struct Subtree {
    std::function<void(Command&, const common::clicfg::Config&)> print;  // the collection's list
    std::function<Error(common::clicfg::credentials::Credentials&, const std::string&)> setDefault;
    std::function<Error(common::clicfg::credentials::Credentials&, const std::string&, std::ostream&)> remove;
};

// The subtree over one collection of the store, listed with the given table columns.
template <class C>
Subtree SubtreeOf(std::shared_ptr<C> common::clicfg::credentials::Credentials::*collection,
                  Error (common::clicfg::credentials::Credentials::*remove)(const std::string&, std::ostream&),
                  std::vector<std::string> columns) {
    Subtree s;
    s.print = [collection, columns](Command& c, const common::clicfg::Config& cfg) {
        common::output::PrintBodyMap(c, cfg, ((*cfg.Credentials).*collection)->Printable(), columns);
    };
    s.setDefault = [collection](common::clicfg::credentials::Credentials& store, const std::string& name) {
        return (store.*collection)->SetDefault(name);
    };
    s.remove = [remove](common::clicfg::credentials::Credentials& store, const std::string& name, std::ostream& w) {
        return (store.*remove)(name, w);
    };
    return s;
}

// `list`: prints the collection; args is the rule for positional arguments (none: extra ones are ignored).
std::unique_ptr<Command> NewListCmd(ConfigPtr cfg, const Help& help, const Subtree& subtree,
                                    platform::cli::PositionalArgs args = nullptr);
// `use <name>`: makes the named record the collection's default.
std::unique_ptr<Command> NewUseCmd(ConfigPtr cfg, const Help& help, const Subtree& subtree);
// `remove <name>`: confirmed removal; the long text gains the paragraph on confirmation.
std::unique_ptr<Command> NewRemoveCmd(ConfigPtr cfg, const Help& help, const Subtree& subtree);

}  // namespace vyrnacli::subcommands::credential::credcommon
