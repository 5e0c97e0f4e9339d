/*
 * Builds a tree of commands and runs one of them from a list of words. ExecuteC always starts at
 * the root, runs the default-command setup, then finds the target. It uses either Find, which
 * strips flags and descends by the first positional word, or Traverse, which parses each level's
 * flags on the way down. The target's execute parses flags, handles help and version, and
 * validates positional words. It then runs pre-run hooks, required and grouped flag checks, RunE
 * and post-run hooks. Flag reads first merge the command's own and its ancestors' persistent flags
 * into flags_. Streams, context, the flag error handler and flag completions fall back to the
 * nearest ancestor that set them.
 */
#include "platform/cli/command.h"

#include <algorithm>
#include <iostream>
#include <set>

#include "platform/base/format.h"

namespace platform::cli {

namespace {

std::string lower(std::string s) {
    // Lowercases ASCII letters only; other bytes are kept.
    for (char& c : s)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return s;
}

bool startsWith(const std::string& s, const std::string& p) { return s.compare(0, p.size(), p) == 0; }

std::string join(const std::vector<std::string>& v, const std::string& sep) {
    std::string out;
    for (size_t i = 0; i < v.size(); ++i) out += (i ? sep : "") + v[i];
    return out;
}

bool hasNoOptDefVal(const std::string& name, const FlagSet& fs) {
    // True when the flag exists with a non-empty NoOptDefVal; then "--name" alone does not consume
    // the following word.
    Flag* f = fs.Lookup(name);
    return f && !f->NoOptDefVal.empty();
}

bool shortHasNoOptDefVal(const std::string& name, const FlagSet& fs) {
    if (name.empty()) return false;
    // Only the first character after '-' is looked up as a shorthand.
    Flag* f = fs.ShorthandLookup(name.substr(0, 1));
    return f && !f->NoOptDefVal.empty();
}

// Whether the word is a flag whose value is the next word ("--name value" / "-n value").
bool takesNextWord(const std::string& s, const FlagSet& fs) {
    // A word with '=' carries its own value. Example: if --out has no NoOptDefVal, "--out" takes
    // the next word, while "--out=x" and "-abc" do not.
    if (s.find('=') != std::string::npos) return false;
    if (startsWith(s, "--")) return !hasNoOptDefVal(s.substr(2), fs);
    return startsWith(s, "-") && s.size() == 2 && !shortHasNoOptDefVal(s.substr(1), fs);
}

// The positional words of args, skipping flags and the values they take.
std::vector<std::string> stripFlags(const Args& args, const FlagSet& fs) {
    std::vector<std::string> commands;
    for (size_t i = 0; i < args.size(); ++i) {
        const std::string& s = args[i];
        // Nothing after "--" is treated as a subcommand word.
        if (s == "--") break;
        if (takesNextWord(s, fs)) {
            // When at most one word follows the flag, scanning stops; for {"sub", "--out", "x"}
            // the result is {"sub"}.
            if (args.size() - i - 1 <= 1) break;  // the value is the last word
            ++i;
            continue;
        }
        // Empty words and other words starting with '-' are skipped.
        if (!s.empty() && s[0] != '-') commands.push_back(s);
    }
    return commands;
}

bool isFlagArg(const std::string& a) {
    // "--x" needs at least three characters and "-x" two, so a bare "--" or "-" is not a flag.
    return (a.size() >= 3 && startsWith(a, "--")) || (a.size() >= 2 && a[0] == '-' && a[1] != '-');
}

std::string trimRight(std::string s) {
    while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.pop_back();
    return s;
}

std::string rpad(const std::string& s, size_t n) { return s.size() >= n ? s : s + std::string(n - s.size(), ' '); }

}  // namespace

int LevenshteinDistance(const std::string& a0, const std::string& b0, bool ignoreCase) {
    // Edit distance using two rolling rows of length |b|+1, where prev[j] is the cost of turning
    // the first i-1 characters of a into the first j of b. Example: "hlep" against "help" needs
    // two substitutions, so the result is 2.
    std::string a = ignoreCase ? lower(a0) : a0, b = ignoreCase ? lower(b0) : b0;
    std::vector<int> prev(b.size() + 1), cur(b.size() + 1);
    for (size_t j = 0; j <= b.size(); ++j) prev[j] = static_cast<int>(j);
    for (size_t i = 1; i <= a.size(); ++i) {
        cur[0] = static_cast<int>(i);
        for (size_t j = 1; j <= b.size(); ++j) {
            int sub = prev[j - 1] + (a[i - 1] == b[j - 1] ? 0 : 1);
            cur[j] = std::min({prev[j] + 1, cur[j - 1] + 1, sub});
        }
        // After the swap, prev holds the row just finished, which is why the answer is read from
        // prev.
        std::swap(prev, cur);
    }
    return prev[b.size()];
}

// ---- argument rules ----

Error NoArgs(Command& cmd, const Args& args) {
    // Any positional word is reported as an unknown command under this command's path.
    if (!args.empty()) return Errorf("unknown command %q for %q", args[0], cmd.CommandPath());
    return nullptr;
}

Error ArbitraryArgs(Command&, const Args&) { return nullptr; }

// Each rule factory captures its bounds by value and returns a checker that compares the word
// count as an int.
PositionalArgs ExactArgs(int n) {
    return [n](Command&, const Args& args) -> Error {
        if (static_cast<int>(args.size()) != n) return Errorf("accepts %d arg(s), received %d", n, args.size());
        return nullptr;
    };
}

PositionalArgs MinimumNArgs(int n) {
    return [n](Command&, const Args& args) -> Error {
        if (static_cast<int>(args.size()) < n)
            return Errorf("requires at least %d arg(s), only received %d", n, args.size());
        return nullptr;
    };
}

PositionalArgs MaximumNArgs(int n) {
    return [n](Command&, const Args& args) -> Error {
        if (static_cast<int>(args.size()) > n) return Errorf("accepts at most %d arg(s), received %d", n, args.size());
        return nullptr;
    };
}

PositionalArgs RangeArgs(int min, int max) {
    return [min, max](Command&, const Args& args) -> Error {
        int n = static_cast<int>(args.size());
        if (n < min || n > max) return Errorf("accepts between %d and %d arg(s), received %d", min, max, n);
        return nullptr;
    };
}

Error OnlyValidArgs(Command& cmd, const Args& args) {
    // Does nothing when ValidArgs is empty; otherwise each argument must equal the part of some
    // entry before its first tab.
    if (cmd.ValidArgs.empty()) return nullptr;
    for (const auto& a : args) {
        bool ok = false;
        for (const auto& v : cmd.ValidArgs) {
            // a valid word may carry a description after a tab
            std::string word = v.substr(0, v.find('\t'));
            if (word == a) ok = true;
        }
        // The suggestion text is computed from the first argument.
        if (!ok) return Errorf("invalid argument %q for %q%s", a, cmd.CommandPath(), cmd.FindSuggestions(args[0]));
    }
    return nullptr;
}

PositionalArgs MatchAll(std::vector<PositionalArgs> rules) {
    // Runs the rules in order and returns the first error, so later rules are skipped.
    return [rules = std::move(rules)](Command& cmd, const Args& args) -> Error {
        for (const auto& r : rules)
            if (auto err = r(cmd, args)) return err;
        return nullptr;
    };
}

// ---- tree ----

Command::~Command() = default;

Command& Command::AddCommand(std::unique_ptr<Command> child) {
    // Takes ownership and records this as the child's parent for path and inheritance lookups. It
    // returns the stored child so the caller can keep configuring it.
    if (child.get() == this) Panic("Command can't be a child of itself");
    child->parent_ = this;
    children_.push_back(std::move(child));
    return *children_.back();
}

Command& Command::Root() {
    Command* c = this;
    while (c->parent_) c = c->parent_;
    return *c;
}

std::vector<Command*> Command::Commands() const {
    std::vector<Command*> v;
    for (const auto& c : children_) v.push_back(c.get());
    // Returns a copy sorted by name, while children_ keeps insertion order; the stable sort keeps
    // that order among equal names.
    std::stable_sort(v.begin(), v.end(), [](Command* a, Command* b) { return a->Name() < b->Name(); });
    return v;
}

bool Command::HasAvailableSubCommands() const {
    return std::any_of(children_.begin(), children_.end(), [](const auto& c) { return c->IsAvailableCommand(); });
}

bool Command::IsAvailableCommand() const {
    if (!Deprecated.empty() || Hidden) return false;
    // The help command under a parent is never counted as available.
    if (HasParent() && isHelp_) return false;
    return Runnable() || HasAvailableSubCommands();
}

std::string Command::Name() const {
    // The name is Use up to its first space, so "help [command]" gives "help".
    size_t i = Use.find(' ');
    return i == std::string::npos ? Use : Use.substr(0, i);
}

bool Command::HasAlias(const std::string& s) const {
    return std::find(Aliases.begin(), Aliases.end(), s) != Aliases.end();
}

std::string Command::NameAndAliases() const {
    std::vector<std::string> all{Name()};
    all.insert(all.end(), Aliases.begin(), Aliases.end());
    return join(all, ", ");
}

std::string Command::CommandPath() const {
    // The recursion joins names from the root down with spaces, as in "app remote add".
    if (parent_) return parent_->CommandPath() + " " + Name();
    return Name();
}

std::string Command::UseLine() {
    std::string line = parent_ ? parent_->CommandPath() + " " + Use : Use;
    if (DisableFlagsInUseLine) return line;
    // Merging first lets inherited persistent flags count toward adding the [flags] marker.
    mergePersistentFlags();
    if (flags_.HasAvailableFlags() && line.find("[flags]") == std::string::npos) line += " [flags]";
    return line;
}

Command* Command::findNext(const std::string& name) const {
    // Children are searched in insertion order, and the first match by name or alias wins.
    for (const auto& c : children_)
        if (c->Name() == name || c->HasAlias(name)) return c.get();
    return nullptr;
}

namespace {
// args without the first positional occurrence of x.
Args argsMinusFirstX(const Args& args, const std::string& x, const FlagSet& fs) {
    // Flags and the words they take are skipped, so a flag value equal to x is kept; only the
    // first positional x is removed.
    for (size_t pos = 0; pos < args.size(); ++pos) {
        const std::string& s = args[pos];
        if (s == "--") break;
        if (takesNextWord(s, fs)) {
            ++pos;
            continue;
        }
        if (!startsWith(s, "-") && s == x) {
            Args out(args.begin(), args.begin() + static_cast<long>(pos));
            out.insert(out.end(), args.begin() + static_cast<long>(pos) + 1, args.end());
            return out;
        }
    }
    return args;
}

// A command without a rule of its own: a root with children refuses words that name none of them.
Error legacyArgs(Command& cmd, const Args& args) {
    // Only a root that has children rejects positional words; other commands accept any here.
    if (!cmd.HasSubCommands()) return nullptr;
    if (!cmd.HasParent() && !args.empty())
        return Errorf("unknown command %q for %q%s", args[0], cmd.CommandPath(), cmd.FindSuggestions(args[0]));
    return nullptr;
}
}  // namespace

FindResult Command::Find(const cli::Args& args) {
    // Descends while the first positional word names a child of the current command, removing that
    // word at each step. Example: for {"remote", "add", "x"}, with add a child of remote, the
    // search ends at add with {"x"}.
    Command* c = this;
    cli::Args inner = args;
    while (true) {
        c->mergePersistentFlags();
        auto words = stripFlags(inner, c->flags_);
        if (words.empty()) break;
        Command* next = c->findNext(words[0]);
        if (!next) break;
        inner = argsMinusFirstX(inner, words[0], c->flags_);
        c = next;
    }
    FindResult r{c, inner, nullptr};
    // Commands with their own Args rule are checked later in execute; only commands without one
    // get the legacy check here.
    if (!c->Args) {
        c->mergePersistentFlags();
        r.err = legacyArgs(*c, stripFlags(inner, c->flags_));
    }
    return r;
}

FindResult Command::Traverse(const cli::Args& args) {
    // Collects this level's flag words until the first word that names a child, parses them with
    // this command's flags, then recurses with the words after that child. inFlag marks a previous
    // flag that expects a value, so that value is not taken for a subcommand.
    cli::Args flags;
    bool inFlag = false;
    mergePersistentFlags();
    for (size_t i = 0; i < args.size(); ++i) {
        const std::string& arg = args[i];
        if (startsWith(arg, "--") && arg.find('=') == std::string::npos) {
            inFlag = !hasNoOptDefVal(arg.substr(2), flags_);
            flags.push_back(arg);
            continue;
        }
        if (startsWith(arg, "-") && arg.find('=') == std::string::npos && arg.size() == 2) {
            inFlag = !shortHasNoOptDefVal(arg.substr(1), flags_);
            flags.push_back(arg);
            continue;
        }
        if (inFlag) {
            inFlag = false;
            flags.push_back(arg);
            continue;
        }
        if (isFlagArg(arg)) {
            flags.push_back(arg);
            continue;
        }
        Command* next = findNext(arg);
        // A positional word that names no child ends the walk at this command, with all of this
        // level's words.
        if (!next) return {this, args, nullptr};
        if (auto err = ParseFlags(flags)) return {nullptr, args, err};
        return next->Traverse(cli::Args(args.begin() + static_cast<long>(i) + 1, args.end()));
    }
    return {this, args, nullptr};
}

std::vector<std::string> Command::SuggestionsFor(const std::string& typed) {
    std::vector<std::string> out;
    // The distance defaults to 2 when the setting is zero or negative.
    int dist = SuggestionsMinimumDistance <= 0 ? 2 : SuggestionsMinimumDistance;
    for (Command* c : Commands()) {
        if (!c->IsAvailableCommand()) continue;
        bool byDistance = LevenshteinDistance(typed, c->Name(), true) <= dist;
        bool byPrefix = startsWith(lower(c->Name()), lower(typed));
        if (byDistance || byPrefix) out.push_back(c->Name());
        // SuggestFor entries must match the whole typed word, ignoring case; a command that
        // matches in two ways is listed twice.
        for (const auto& s : c->SuggestFor)
            if (lower(s) == lower(typed)) out.push_back(c->Name());
    }
    return out;
}

std::string Command::FindSuggestions(const std::string& typed) {
    if (DisableSuggestions) return "";
    // The default is stored back, so the setting reads 2 after the first call.
    if (SuggestionsMinimumDistance <= 0) SuggestionsMinimumDistance = 2;
    auto s = SuggestionsFor(typed);
    if (s.empty()) return "";
    // Each suggestion goes on its own tab-indented line after a blank line.
    std::string out = "\n\nDid you mean this?\n";
    for (const auto& n : s) out += "\t" + n + "\n";
    return out;
}

// ---- flags ----

FlagSet& Command::Flags() { return flags_; }

FlagSet Command::parentsPflags() const {
    FlagSet s;
    // Collects persistent flags from the parent up to the root, nearest parent first.
    for (Command* p = parent_; p; p = p->parent_) s.AddFlagSet(p->pflags_);
    return s;
}

void Command::mergePersistentFlags() {
    // Called before most flag reads, so flags_ holds this command's own flags, its persistent
    // flags and its ancestors' persistent flags together.
    flags_.AddFlagSet(pflags_);
    flags_.AddFlagSet(parentsPflags());
}

FlagSet Command::LocalFlags() {
    mergePersistentFlags();
    FlagSet local;
    local.SetSortFlags(flags_.SortFlags());
    FlagSet parents = parentsPflags();
    auto add = [&](const std::shared_ptr<cli::Flag>& f) {
        // A flag is local unless it is the very object a parent declared persistent; this test
        // compares pointers, not names. A name already in local is not added twice.
        if (!local.Lookup(f->Name) && f.get() != parents.Lookup(f->Name)) local.AddFlag(f);
    };
    for (const auto& f : flags_.Definitions()) add(f);
    for (const auto& f : pflags_.Definitions()) add(f);
    return local;
}

FlagSet Command::InheritedFlags() {
    FlagSet local = LocalFlags();
    FlagSet inherited;
    inherited.SetSortFlags(flags_.SortFlags());
    FlagSet parents = parentsPflags();
    for (const auto& f : parents.Definitions())
        if (!inherited.Lookup(f->Name) && !local.Lookup(f->Name)) inherited.AddFlag(f);
    return inherited;
}

FlagSet Command::LocalNonPersistentFlags() {
    FlagSet out;
    FlagSet local = LocalFlags();
    for (const auto& f : local.Definitions())
        if (!pflags_.Lookup(f->Name)) out.AddFlag(f);
    return out;
}

cli::Flag* Command::Flag(const std::string& name) {
    // The search order is merged flags, then own persistent flags, then each ancestor's persistent
    // flags, nearest first.
    if (cli::Flag* f = flags_.Lookup(name)) return f;
    if (cli::Flag* f = pflags_.Lookup(name)) return f;
    for (Command* p = parent_; p; p = p->parent_)
        if (cli::Flag* f = p->pflags_.Lookup(name)) return f;
    return nullptr;
}

Error Command::ParseFlags(const cli::Args& args) {
    // With flag parsing disabled, the raw words reach the run hooks untouched.
    if (DisableFlagParsing) return nullptr;
    mergePersistentFlags();
    return flags_.Parse(args);
}

Error Command::MarkFlagRequired(const std::string& name) {
    // Looks only in flags_ and does not merge first.
    cli::Flag* f = flags_.Lookup(name);
    if (!f) return Errorf("no such flag -%s", name);
    f->Required = true;
    return nullptr;
}

Error Command::MarkPersistentFlagRequired(const std::string& name) {
    cli::Flag* f = pflags_.Lookup(name);
    if (!f) return Errorf("no such flag -%s", name);
    f->Required = true;
    return nullptr;
}

Error Command::MarkFlagHidden(const std::string& name) {
    mergePersistentFlags();
    return flags_.MarkHidden(name);
}

void Command::markGroup(const std::vector<std::string>& names, std::vector<std::string> cli::Flag::*member) {
    // Gives each listed flag the space-joined group text, e.g. {"a","b"} gives "a b", in the
    // member the caller picks. ValidateFlagGroups later splits that text on spaces. A name that is
    // not a flag causes a panic.
    mergePersistentFlags();
    std::string group = join(names, " ");
    for (const auto& n : names) {
        cli::Flag* f = flags_.Lookup(n);
        if (!f) Panic(Sprintf("Failed to find flag %q and mark it as being in a flag group", n));
        (f->*member).push_back(group);
    }
}

void Command::MarkFlagsRequiredTogether(const std::vector<std::string>& names) {
    markGroup(names, &cli::Flag::GroupsTogether);
}
void Command::MarkFlagsMutuallyExclusive(const std::vector<std::string>& names) {
    markGroup(names, &cli::Flag::GroupsExclusive);
}
void Command::MarkFlagsOneRequired(const std::vector<std::string>& names) {
    markGroup(names, &cli::Flag::GroupsOneRequired);
}

Error Command::ValidateArgs(const cli::Args& args) {
    // A command without an Args rule accepts any positional words.
    if (!Args) return ArbitraryArgs(*this, args);
    return Args(*this, args);
}

Error Command::ValidateRequiredFlags() {
    if (DisableFlagParsing) return nullptr;
    std::vector<std::string> missing;
    flags_.VisitAll([&](cli::Flag& f) {
        // Changed is read after parsing, and all missing names are reported together in one error.
        if (f.Required && !f.Changed) missing.push_back(f.Name);
    });
    if (!missing.empty()) return Errorf("required flag(s) \"%s\" not set", join(missing, "\", \""));
    return nullptr;
}

Error Command::ValidateFlagGroups() {
    if (DisableFlagParsing) return nullptr;
    using Status = std::map<std::string, std::map<std::string, bool>>;
    Status together, oneRequired, exclusive;
    // Builds, for each group text, a map from flag name to whether that flag was set. A group's
    // names are split and set to false the first time it is seen; later flags of the same group
    // update only their own entry.
    auto process = [&](cli::Flag& f, const std::vector<std::string>& groups, Status& status) {
        for (const auto& g : groups) {
            if (!status.count(g)) {
                std::vector<std::string> names;
                size_t start = 0;
                while (start <= g.size()) {
                    size_t sp = g.find(' ', start);
                    names.push_back(g.substr(start, sp == std::string::npos ? std::string::npos : sp - start));
                    if (sp == std::string::npos) break;
                    start = sp + 1;
                }
                // a group counts only when all its flags are defined here
                bool all = std::all_of(names.begin(), names.end(), [&](const auto& n) { return flags_.Lookup(n); });
                // A group that names any flag not defined in flags_ is ignored.
                if (!all) continue;
                for (const auto& n : names) status[g][n] = false;
            }
            status[g][f.Name] = f.Changed;
        }
    };
    flags_.VisitAll([&](cli::Flag& f) {
        process(f, f.GroupsTogether, together);
        process(f, f.GroupsOneRequired, oneRequired);
        process(f, f.GroupsExclusive, exclusive);
    });
    // Required-together groups fail only when some but not all flags are set; for example, group
    // "a b" with only a set reports missing [b].
    for (const auto& [group, st] : together) {
        std::vector<std::string> unset;
        for (const auto& [n, set] : st)
            if (!set) unset.push_back(n);
        if (unset.empty() || unset.size() == st.size()) continue;
        return Errorf("if any flags in the group [%s] are set they must all be set; missing [%s]", group,
                      join(unset, " "));
    }
    // One-required groups fail when no flag in the group is set.
    for (const auto& [group, st] : oneRequired) {
        bool any = std::any_of(st.begin(), st.end(), [](const auto& p) { return p.second; });
        if (!any) return Errorf("at least one of the flags in the group [%s] is required", group);
    }
    // Exclusive groups fail when two or more flags are set; the names are listed in sorted order
    // because the map is ordered by name.
    for (const auto& [group, st] : exclusive) {
        std::vector<std::string> set;
        for (const auto& [n, s] : st)
            if (s) set.push_back(n);
        if (set.size() <= 1) continue;
        return Errorf("if any flags in the group [%s] are set none of the others can be; [%s] were all set", group,
                      join(set, " "));
    }
    return nullptr;
}

FlagErrorFunc Command::GetFlagErrorFunc() const {
    // The nearest ancestor's handler wins; with none, the error passes through unchanged.
    for (const Command* c = this; c; c = c->parent_)
        if (c->flagErrorFunc_) return c->flagErrorFunc_;
    return [](Command&, Error err) { return err; };
}

Error Command::RegisterFlagCompletionFunc(const std::string& flagName, CompletionFunc fn) {
    mergePersistentFlags();
    cli::Flag* f = Flag(flagName);
    if (!f) return Errorf("RegisterFlagCompletionFunc: flag '%s' does not exist", flagName);
    // Handlers are keyed by the Flag object, and registering twice for one flag is an error.
    if (flagCompletions_.count(f)) return Errorf("RegisterFlagCompletionFunc: flag '%s' already registered", flagName);
    flagCompletions_[f] = std::move(fn);
    return nullptr;
}

CompletionFunc Command::FlagCompletionFunc(const cli::Flag* f) const {
    // The lookup walks up the ancestors, so a handler registered on a parent also serves children
    // that reach the same Flag object.
    for (const Command* c = this; c; c = c->parent_) {
        auto it = c->flagCompletions_.find(f);
        if (it != c->flagCompletions_.end()) return it->second;
    }
    return nullptr;
}

// ---- streams and context ----

std::ostream& Command::OutOrStdout() const {
    // A stream or context set on a command is inherited by descendants that set none; the root
    // falls back to the standard streams and a background context.
    if (out_) return *out_;
    return parent_ ? parent_->OutOrStdout() : std::cout;
}

std::ostream& Command::ErrOrStderr() const {
    if (err_) return *err_;
    return parent_ ? parent_->ErrOrStderr() : std::cerr;
}

std::istream& Command::InOrStdin() const {
    if (in_) return *in_;
    return parent_ ? parent_->InOrStdin() : std::cin;
}

platform::Context Command::Context() const {
    if (ctx_) return *ctx_;
    return parent_ ? parent_->Context() : platform::Context::Background();
}

// ---- help ----

std::string Command::UsageString() {
    mergePersistentFlags();
    std::string s = "Usage:";
    if (Runnable()) s += "\n  " + UseLine();
    if (HasAvailableSubCommands()) s += "\n  " + CommandPath() + " [command]";
    if (!Aliases.empty()) s += "\n\nAliases:\n  " + NameAndAliases();
    if (!Example.empty()) s += "\n\nExamples:\n" + Example;
    if (HasAvailableSubCommands()) {
        // Names are padded to a column that is at least 11 wide or as wide as the longest listed
        // name.
        size_t pad = 11;
        for (const auto& c : children_)
            if (c->IsAvailableCommand() || c->isHelp_) pad = std::max(pad, c->Name().size());
        s += "\n\nAvailable Commands:";
        for (Command* c : Commands())
            if (c->IsAvailableCommand() || c->Name() == "help") s += "\n  " + rpad(c->Name(), pad) + " " + c->Short;
    }
    FlagSet local = LocalFlags();
    if (local.HasAvailableFlags()) s += "\n\nFlags:\n" + trimRight(local.FlagUsages());
    FlagSet inherited = InheritedFlags();
    if (inherited.HasAvailableFlags()) s += "\n\nGlobal Flags:\n" + trimRight(inherited.FlagUsages());
    if (HasAvailableSubCommands())
        s += "\n\nUse \"" + CommandPath() + " [command] --help\" for more information about a command.";
    return s + "\n";
}

std::string Command::HelpString() {
    InitDefaultHelpFlag();
    InitDefaultVersionFlag();
    std::string s;
    // Long is preferred; Short is used only when Long is empty.
    const std::string& text = Long.empty() ? Short : Long;
    std::string t = trimRight(text);
    if (!t.empty()) s += t + "\n\n";
    // Usage text is added only for commands that can run or that have children.
    if (Runnable() || HasSubCommands()) s += UsageString();
    return s;
}

void Command::Usage() { OutOrStdout() << UsageString(); }
void Command::Help() { OutOrStdout() << HelpString(); }

void Command::InitDefaultHelpFlag() {
    mergePersistentFlags();
    if (flags_.Lookup("help")) return;
    std::string usage = "help for " + (Name().empty() ? std::string("this command") : Name());
    // When another flag already uses -h, help gets no shorthand.
    if (flags_.ShorthandLookup("h")) flags_.Bool("help", false, usage);
    else flags_.BoolP("help", "h", false, usage);
}

void Command::InitDefaultVersionFlag() {
    if (Version.empty()) return;
    mergePersistentFlags();
    if (flags_.Lookup("version")) return;
    std::string usage = "version for " + (Name().empty() ? std::string("this command") : Name());
    // When another flag already uses -v, version gets no shorthand.
    if (flags_.ShorthandLookup("v")) flags_.Bool("version", false, usage);
    else flags_.BoolP("version", "v", false, usage);
}

void Command::initDefaultHelpCmd() {
    // No help command is added when a child already is one or is named help.
    for (const auto& c : children_)
        if (c->isHelp_ || c->Name() == "help") return;
    auto help = std::make_unique<Command>("help [command]", "Help about any command");
    help->Long = "Help provides help for any command in the application.\nSimply type " + Name() +
                 " help [path to command] for full details.";
    help->isHelp_ = true;
    // Completes the child names of the command the words lead to, each as name, tab, short text,
    // with file completion turned off.
    help->ValidArgsFunction = [](Command& cmd, const cli::Args& args, const std::string& toComplete) {
        Completions out{{}, ShellCompDirectiveNoFileComp};
        FindResult r = cmd.Root().Find(args);
        if (r.err || !r.cmd) return out;
        for (Command* c : r.cmd->Commands())
            if (c->IsAvailableCommand() && startsWith(c->Name(), toComplete))
                out.candidates.push_back(c->Name() + "\t" + c->Short);
        return out;
    };
    help->RunE = [](Command& cmd, const cli::Args& args) -> Error {
        Command& root = cmd.Root();
        FindResult r = root.Find(args);
        // An unknown topic prints a message and the root's usage but returns no error.
        if (!r.cmd || r.err) {
            std::string topics;
            for (size_t i = 0; i < args.size(); ++i) topics += (i ? " `" : "`") + args[i] + "`";
            cmd.OutOrStdout() << "Unknown help topic [" << topics << "]\n";
            root.Usage();
            return nullptr;
        }
        r.cmd->Help();
        return nullptr;
    };
    AddCommand(std::move(help));
}

// ---- running ----

Error Command::Execute() { return ExecuteC().err; }

Error Command::ExecuteContext(platform::Context ctx) {
    ctx_ = std::move(ctx);
    return Execute();
}

ExecuteResult Command::ExecuteC() {
    // Any command executes through its root, which works on the root's stored argument list.
    if (parent_) return Root().ExecuteC();
    initDefaultHelpCmd();
    initDefaultCompletionCmd();
    initCompleteCmds();

    // TraverseChildren chooses between parsing each level's flags on the way down and stripping
    // flags to descend by name.
    FindResult found = TraverseChildren ? Traverse(args_) : Find(args_);
    if (found.err) {
        Command* c = found.cmd ? found.cmd : this;
        // Error and usage output are suppressed when either the found command or the root sets the
        // matching silence flag.
        if (!c->SilenceErrors && !SilenceErrors) {
            ErrOrStderr() << "Error: " << found.err.Message() << "\n";
            ErrOrStderr() << "Run '" << c->CommandPath() << " --help' for usage.\n";
        }
        if (!c->SilenceUsage && !SilenceUsage) OutOrStdout() << c->UsageString() << "\n";
        return {c, found.err};
    }
    Command* cmd = found.cmd;
    Error err = cmd->execute(found.args);
    if (err) {
        // A help request anywhere in the chain prints this command's help and counts as success.
        if (err.Is(ErrHelp())) {
            cmd->Help();
            return {cmd, nullptr};
        }
        if (!cmd->SilenceErrors && !SilenceErrors) ErrOrStderr() << "Error: " << err.Message() << "\n";
        if (!cmd->SilenceUsage && !SilenceUsage) OutOrStdout() << cmd->UsageString() << "\n";
    }
    return {cmd, err};
}

Error Command::execute(const cli::Args& a) {
    // A parse error goes through the flag error handler. --help returns ErrHelp, which ExecuteC
    // turns into printed help. --version prints and stops. A command that cannot run also returns
    // ErrHelp.
    if (!Deprecated.empty()) ErrOrStderr() << Sprintf("Command %q is deprecated, %s\n", Name(), Deprecated);
    InitDefaultHelpFlag();
    InitDefaultVersionFlag();
    if (auto err = ParseFlags(a)) return GetFlagErrorFunc()(*this, err);

    if (auto h = flags_.GetBool("help"); h.ok() && *h) return ErrHelp();
    if (!Version.empty()) {
        if (auto v = flags_.GetBool("version"); v.ok() && *v) {
            OutOrStdout() << Sprintf("%s version %s\n", Name(), Version);
            return nullptr;
        }
    }
    if (!Runnable()) return ErrHelp();

    // The positional words are those left after flag parsing, or all words when parsing is
    // disabled.
    const cli::Args args = DisableFlagParsing ? a : flags_.Args();
    if (auto err = ValidateArgs(args)) return err;

    bool traverse = Root().EnableTraverseRunHooks;
    std::vector<Command*> chain;  // root first
    // chain runs from the root down to this command.
    for (Command* p = this; p; p = p->parent_) chain.insert(chain.begin(), p);

    // With EnableTraverseRunHooks set on the root, every PersistentPreRunE from the root down
    // runs. Otherwise only the nearest one runs, searching from this command up.
    if (traverse) {
        for (Command* p : chain)
            if (p->PersistentPreRunE)
                if (auto err = p->PersistentPreRunE(*this, args)) return err;
    } else {
        for (auto it = chain.rbegin(); it != chain.rend(); ++it)
            if ((*it)->PersistentPreRunE) {
                if (auto err = (*it)->PersistentPreRunE(*this, args)) return err;
                break;
            }
    }
    if (PreRunE)
        if (auto err = PreRunE(*this, args)) return err;
    // Required and grouped flag checks run only after the pre-run hooks.
    if (auto err = ValidateRequiredFlags()) return err;
    if (auto err = ValidateFlagGroups()) return err;
    if (auto err = RunE(*this, args)) return err;
    if (PostRunE)
        if (auto err = PostRunE(*this, args)) return err;
    // Post hooks run from this command up; without traversal only the nearest one runs.
    for (auto it = chain.rbegin(); it != chain.rend(); ++it) {
        if (!(*it)->PersistentPostRunE) continue;
        if (auto err = (*it)->PersistentPostRunE(*this, args)) return err;
        if (!traverse) break;
    }
    return nullptr;
}

}  // namespace platform::cli
