// The command framework: a tree of commands with flags, argument rules, hooks, help and completion.
// A tree holds no process-wide state: each has its own streams and context, so trees can be built
// and run on several threads at once.
#pragma once

#include <functional>
#include <iosfwd>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/base/context.h"
#include "platform/base/error.h"
#include "platform/cli/flag.h"

namespace platform::cli {

class Command;

using Args = std::vector<std::string>;
// Hooks and run steps get the invoked command and its positional arguments.
using Hook = std::function<Error(Command& cmd, const Args& args)>;
using PositionalArgs = std::function<Error(Command& cmd, const Args& args)>;
using FlagErrorFunc = std::function<Error(Command& cmd, Error err)>;

// Argument-count rules.
Error NoArgs(Command& cmd, const Args& args);
Error ArbitraryArgs(Command& cmd, const Args& args);
PositionalArgs ExactArgs(int n);
PositionalArgs MinimumNArgs(int n);
PositionalArgs MaximumNArgs(int n);
PositionalArgs RangeArgs(int min, int max);
// Only words of the command's ValidArgs.
Error OnlyValidArgs(Command& cmd, const Args& args);
PositionalArgs MatchAll(std::vector<PositionalArgs> rules);

// What the shell does with completion candidates (bit set).
enum ShellCompDirective : int {
    ShellCompDirectiveError = 1,
    ShellCompDirectiveNoSpace = 2,
    ShellCompDirectiveNoFileComp = 4,
    ShellCompDirectiveFilterFileExt = 8,
    ShellCompDirectiveFilterDirs = 16,
    ShellCompDirectiveKeepOrder = 32,
    ShellCompDirectiveDefault = 0,
};
std::string DirectiveText(int directive);

struct Completions {
    std::vector<std::string> candidates;  // "word" or "word\tdescription"
    int directive = ShellCompDirectiveDefault;
};
using CompletionFunc = std::function<Completions(Command& cmd, const Args& args, const std::string& toComplete)>;
// Offers nothing, not even file names.
Completions NoFileCompletions(Command& cmd, const Args& args, const std::string& toComplete);

// Levenshtein distance (insertions, deletions, substitutions cost 1), optionally ignoring ASCII case.
int LevenshteinDistance(const std::string& a, const std::string& b, bool ignoreCase);

struct FindResult {
    Command* cmd = nullptr;
    Args args;  // the arguments left for that command (flags included)
    Error err;
};

struct ExecuteResult {
    Command* cmd = nullptr;  // the invoked command (or the deepest one found)
    Error err;
};

class Command {
public:
    Command() = default;
    explicit Command(std::string use, std::string shortText = "") : Use(std::move(use)), Short(std::move(shortText)) {}
    Command(const Command&) = delete;
    Command& operator=(const Command&) = delete;
    ~Command();

    // "name [args...]": the name is the first word.
    std::string Use;
    std::vector<std::string> Aliases;
    // Typed words that suggest this command although they are not close to its name.
    std::vector<std::string> SuggestFor;
    std::string Short, Long, Example;
    // Words offered for completion of the first argument.
    std::vector<std::string> ValidArgs;
    CompletionFunc ValidArgsFunction;
    PositionalArgs Args;  // absent: any arguments (a parent with children refuses unknown words)
    std::string Deprecated;  // not empty: deprecated, with this note
    std::map<std::string, std::string> Annotations;
    // Turns on --version (on this command) printing "<name> version <Version>".
    std::string Version;

    Hook PersistentPreRunE, PreRunE, RunE, PostRunE, PersistentPostRunE;

    bool Hidden = false;
    // On the root these hold for the whole tree.
    bool SilenceErrors = false;
    bool SilenceUsage = false;
    bool DisableFlagParsing = false;
    bool DisableFlagsInUseLine = false;
    bool DisableSuggestions = false;
    int SuggestionsMinimumDistance = 0;  // 0 or below means 2
    // Parse the flags of each parent on the way down (read on the root).
    bool TraverseChildren = false;
    // Run every ancestor's persistent hooks rather than the nearest one's only (read on the root).
    bool EnableTraverseRunHooks = false;
    // Leave out the completion command (read on the root).
    bool DisableDefaultCompletionCmd = false;

    // ---- tree ----
    Command& AddCommand(std::unique_ptr<Command> child);
    Command* Parent() const { return parent_; }
    bool HasParent() const { return parent_ != nullptr; }
    Command& Root();
    // Children sorted by name.
    std::vector<Command*> Commands() const;
    bool HasSubCommands() const { return !children_.empty(); }
    bool HasAvailableSubCommands() const;
    // Not hidden, not deprecated, not the help command, and runnable or with available children.
    bool IsAvailableCommand() const;
    bool IsHelpCommand() const { return isHelp_; }
    bool Runnable() const { return static_cast<bool>(RunE); }
    std::string Name() const;
    bool HasAlias(const std::string& s) const;
    std::string NameAndAliases() const;
    // The names from the root down, separated by blanks.
    std::string CommandPath() const;
    std::string UseLine();
    // The command that `args` name, walking subcommand names and skipping flags.
    FindResult Find(const cli::Args& args);
    // Like Find, but parses each parent's flags on the way down.
    FindResult Traverse(const cli::Args& args);
    std::vector<std::string> SuggestionsFor(const std::string& typed);
    // "\n\nDid you mean this?\n\t<name>\n..." or empty text.
    std::string FindSuggestions(const std::string& typed);

    // ---- flags ----
    // Every flag the command parses: its own and the inherited persistent ones.
    FlagSet& Flags();
    // This command's persistent flags (inherited by its subcommands).
    FlagSet& PersistentFlags() { return pflags_; }
    FlagSet LocalFlags();
    FlagSet InheritedFlags();
    FlagSet LocalNonPersistentFlags();
    // A flag by name: the command's own, then the inherited ones.
    cli::Flag* Flag(const std::string& name);
    Error ParseFlags(const cli::Args& args);
    Error MarkFlagRequired(const std::string& name);
    Error MarkPersistentFlagRequired(const std::string& name);
    Error MarkFlagHidden(const std::string& name);
    // Flag groups (names must be defined on this command, own or inherited; faults otherwise).
    void MarkFlagsRequiredTogether(const std::vector<std::string>& names);
    void MarkFlagsMutuallyExclusive(const std::vector<std::string>& names);
    void MarkFlagsOneRequired(const std::vector<std::string>& names);
    Error ValidateArgs(const cli::Args& args);
    Error ValidateRequiredFlags();
    Error ValidateFlagGroups();
    // The handler for flag parsing errors; inherited from the nearest parent that set one.
    void SetFlagErrorFunc(FlagErrorFunc fn) { flagErrorFunc_ = std::move(fn); }
    FlagErrorFunc GetFlagErrorFunc() const;
    Error RegisterFlagCompletionFunc(const std::string& flagName, CompletionFunc fn);
    CompletionFunc FlagCompletionFunc(const cli::Flag* f) const;

    // ---- streams and context (inherited from the parent when not set) ----
    void SetOut(std::ostream& o) { out_ = &o; }
    void SetErr(std::ostream& e) { err_ = &e; }
    void SetIn(std::istream& i) { in_ = &i; }
    std::ostream& OutOrStdout() const;
    std::ostream& ErrOrStderr() const;
    std::istream& InOrStdin() const;
    platform::Context Context() const;
    void SetContext(platform::Context ctx) { ctx_ = std::move(ctx); }

    // ---- help ----
    std::string UsageString();
    std::string HelpString();
    // Print on the output stream.
    void Usage();
    void Help();
    void InitDefaultHelpFlag();
    void InitDefaultVersionFlag();

    // ---- running ----
    void SetArgs(cli::Args args) { args_ = std::move(args); argsSet_ = true; }
    Error Execute();
    Error ExecuteContext(platform::Context ctx);
    ExecuteResult ExecuteC();

    // The completion script for "bash", "zsh", "fish" or "powershell".
    Result<std::string> GenCompletionScript(const std::string& shell, bool descriptions = true);
    // Answers one completion request: the command line (last word being completed).
    Completions GetCompletions(const cli::Args& args, Command** finalCmd, Error* err);

private:
    Error execute(const cli::Args& args);
    void mergePersistentFlags();
    FlagSet parentsPflags() const;
    Command* findNext(const std::string& name) const;
    void initDefaultHelpCmd();
    void initDefaultCompletionCmd();
    void initCompleteCmds();
    void markGroup(const std::vector<std::string>& names, std::vector<std::string> cli::Flag::*member);

    Command* parent_ = nullptr;
    std::vector<std::unique_ptr<Command>> children_;
    FlagSet flags_, pflags_;
    FlagErrorFunc flagErrorFunc_;
    std::map<const cli::Flag*, CompletionFunc> flagCompletions_;
    std::ostream* out_ = nullptr;
    std::ostream* err_ = nullptr;
    std::istream* in_ = nullptr;
    std::optional<platform::Context> ctx_;
    cli::Args args_;
    bool argsSet_ = false;
    bool isHelp_ = false;
};

}  // namespace platform::cli
