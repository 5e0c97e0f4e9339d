/*
 * Shared machinery of the credential subcommands. It fills add-command fields from an --env file,
 * insists on required fields with a hidden prompt for secrets, and builds list, use and remove
 * commands around a Subtree of callbacks. An add command calls ApplyEnvFile before RequireFields,
 * so file values count before a field is judged empty and prompted for. The built commands capture
 * the shared configuration and reach the store only through the Subtree's functions.
 */
#include "vyrna-cli/internal/subcommands/credential/credcommon/credcommon.h"

#include <cctype>
#include <ostream>

#include "common/clicfg/envfile/envfile.h"
#include "common/clierr/clierr.h"
#include "common/confirm/confirm.h"
#include "common/flags/flags.h"
#include "common/redact/redact.h"
#include "platform/term/term.h"

namespace vyrnacli::subcommands::credential::credcommon {

using common::clierr::NewUsageError;

// Default reader: descriptor 0, without echo.
std::function<platform::Result<std::string>()> readSecret = [] { return platform::term::ReadPassword(0); };

namespace {

// "Client secret" for --client-secret: the prompt's label.
std::string promptLabel(const std::string& flag) {
    std::string s = flag;
    for (auto& c : s)
        if (c == '-') c = ' ';
    if (!s.empty()) s[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(s[0])));
    return s;
}

}  // namespace

Error ApplyEnvFile(Command& cmd, const ConfigPtr& cfg, const std::string& path, const std::vector<EnvField>& fields) {
    if (path.empty()) return Error();
    // The file is read through the filesystem the Nimb settings hold, so an in-memory filesystem
    // applies here too.
    auto parsed = common::clicfg::envfile::Parse(*cfg->Nimb->Fs(), path);
    if (!parsed.ok()) return parsed.error();
    const auto& file = *parsed;
    for (const auto& f : fields) {
        // Two passes: the first copies every available value, the second checks for empty ones. A
        // flag given on the command line is never overwritten, and an empty file key behind it is
        // not an error.
        if (cmd.Flags().Changed(f.flag)) continue;
        // A key the file lacks leaves the flag's own default.
        auto it = file.values.find(f.key);
        // A key counts only when it is both marked present and has a value. An empty value is
        // copied too and then refused in the second pass.
        if (file.present.count(f.key) && it != file.values.end()) *f.value = it->second;
    }
    for (const auto& f : fields) {
        // Example: a file line CLIENT_SECRET= without --client-secret fails here, while the same
        // file with --client-secret given does not.
        if (cmd.Flags().Changed(f.flag) || !file.present.count(f.key)) continue;
        auto it = file.values.find(f.key);
        if (it == file.values.end() || it->second.empty())
            return NewUsageError("--env %q: %s has an empty value", path, f.key).err();
    }
    return Error();
}

Error RequireFields(Command& cmd, const std::vector<const EnvField*>& required) {
    for (const EnvField* f : required) {
        // Prompting happens only for secret fields, and only when stdin is a terminal. Any other
        // empty field falls straight to the usage error below.
        if (f->value->empty() && f->secret && common::confirm::stdinIsTerminal()) {
            std::ostream& err = cmd.ErrOrStderr();
            err << promptLabel(f->flag) << ": ";
            err.flush();
            auto typed = readSecret();
            err << "\n";
            err.flush();
            // A failed read leaves the field empty, so it then fails as required.
            if (typed.ok()) *f->value = *typed;
        }
        if (f->value->empty())
            return NewUsageError("--%s is required (provide via --env as %s, or pass --%s)", f->flag, f->key, f->flag)
                .err();
        // Registered after the check, so only non-empty secrets go to redaction, whether they came
        // from a flag, the file or the prompt.
        if (f->secret) common::redact::RegisterSecretValue(*f->value);
    }
    return Error();
}

void MarkWrite(Command& cmd) { cmd.Annotations[common::flags::kWriteAnnotation] = "true"; }

namespace {

std::unique_ptr<Command> newCommand(const Help& help) {
    auto cmd = std::make_unique<Command>(help.use, help.shortText);
    cmd->Long = help.longText;
    cmd->Example = help.example;
    return cmd;
}

}  // namespace

std::unique_ptr<Command> NewListCmd(ConfigPtr cfg, const Help& help, const Subtree& subtree,
                                    platform::cli::PositionalArgs args) {
    auto cmd = newCommand(help);
    if (args) cmd->Args = std::move(args);
    // The print function is captured by value, so the Subtree passed in need not outlive the
    // command.
    cmd->RunE = [cfg, print = subtree.print](Command& c, const platform::cli::Args&) -> Error {
        print(c, *cfg);
        return Error();
    };
    return cmd;
}

std::unique_ptr<Command> NewUseCmd(ConfigPtr cfg, const Help& help, const Subtree& subtree) {
    auto cmd = newCommand(help);
    MarkWrite(*cmd);
    cmd->Args = platform::cli::ExactArgs(1);
    cmd->RunE = [cfg, setDefault = subtree.setDefault](Command&, const platform::cli::Args& args) -> Error {
        return setDefault(*cfg->Credentials, args[0]);
    };
    return cmd;
}

std::unique_ptr<Command> NewRemoveCmd(ConfigPtr cfg, const Help& help, const Subtree& subtree) {
    // Works on a copy, so the caller's help texts stay unchanged while the confirmation paragraph
    // is appended.
    Help withConfirmation = help;
    withConfirmation.longText +=
        "\n\nThis is destructive: it needs --yes --force (or a y answer at the terminal prompt) when not\n"
        "run interactively.";
    auto cmd = newCommand(withConfirmation);
    MarkWrite(*cmd);
    cmd->Args = platform::cli::ExactArgs(1);
    // Sets up the confirmation that Require checks in RunE.
    common::confirm::Register(*cmd);
    cmd->RunE = [cfg, remove = subtree.remove](Command& c, const platform::cli::Args& args) -> Error {
        // The name is looked up only once the removal is confirmed.
        if (Error err = common::confirm::Require(c, args[0])) return err;
        // Passes standard error as the stream the removal writes to.
        return remove(*cfg->Credentials, args[0], c.ErrOrStderr());
    };
    return cmd;
}

}  // namespace vyrnacli::subcommands::credential::credcommon
