// Shell completion: the scripts of the completion command and the hidden request commands they call.
#include <algorithm>
#include <ostream>

#include "platform/base/format.h"
#include "platform/cli/command.h"

namespace platform::cli {

namespace {

// Names of the hidden commands that the generated scripts call to get candidates. The NoDesc
// variant strips descriptions from its output.
constexpr const char* kRequestCmd = "__complete";
constexpr const char* kRequestNoDescCmd = "__completeNoDesc";

// With p longer than s, compare sees fewer characters and reports a mismatch. An empty p always
// matches.
bool startsWith(const std::string& s, const std::string& p) { return s.compare(0, p.size(), p) == 0; }

std::string replaceAll(std::string s, const std::string& from, const std::string& to) {
    // Searching resumes after the inserted text, so a replacement that itself contains `from` is
    // not scanned again.
    for (size_t i = s.find(from); i != std::string::npos; i = s.find(from, i + to.size())) s.replace(i, from.size(), to);
    return s;
}

// A name usable in shell function names.
std::string ident(const std::string& name) {
    std::string out;
    for (char c : name) out += std::isalnum(static_cast<unsigned char>(c)) ? c : '_';
    return out;
}

// Bash script: sends the words before the cursor plus the current word to the request command and
// drops its stderr. A last line of the form ":N" is read as the directive bits. Bit 1 gives no
// reply. Bit 2 sets nospace and bit 32 sets nosort. Bit 8 filters files by the returned
// extensions. Bit 16 completes directories, under the first returned line if there is one. Bit 4,
// with no candidates, turns off the default file completion. Text after a tab is dropped. A
// "--flag=value" word that bash split at "=" is sent whole.
const char* kBash = R"SH(# bash completion for @PROG@                                 -*- shell-script -*-

__@FN@_complete() {
    local cur="${COMP_WORDS[COMP_CWORD]}"
    local -a words=("${COMP_WORDS[@]:1:COMP_CWORD-1}")
    local n=${#words[@]} req="$cur" word="$cur"
    # Bash splits "--flag=value" at "="; the request gets it whole, the reply replaces the value.
    if (( n >= 2 )) && [[ ${words[n-1]} == "=" && ${words[n-2]} == -* ]]; then
        req="${words[n-2]}=${cur}"
        words=("${words[@]:0:n-2}")
    elif (( n >= 1 )) && [[ $cur == "=" && ${words[n-1]} == -* ]]; then
        req="${words[n-1]}="
        word=""
        words=("${words[@]:0:n-1}")
    fi
    local out
    out=$("${COMP_WORDS[0]}" @REQ@ "${words[@]}" "$req" 2>/dev/null)
    local directive=0 last="${out##*$'\n'}"
    if [[ $last == :* ]]; then
        directive=${last:1}
        if [[ $out == *$'\n'* ]]; then out="${out%$'\n'*}"; else out=""; fi
    fi
    [[ $directive =~ ^[0-9]+$ ]] || directive=0
    (( directive & 1 )) && return
    (( directive & 2 )) && compopt -o nospace 2>/dev/null
    (( directive & 32 )) && compopt -o nosort 2>/dev/null
    local -a comps=()
    local line
    while IFS= read -r line; do
        [[ -n $line ]] && comps+=("${line%%$'\t'*}")
    done <<< "$out"
    if (( directive & 8 )); then
        compopt -o filenames 2>/dev/null
        local f ext
        COMPREPLY=()
        while IFS= read -r f; do
            if [[ -d $f ]]; then COMPREPLY+=("$f"); continue; fi
            for ext in "${comps[@]}"; do [[ $f == *."$ext" ]] && COMPREPLY+=("$f") && break; done
        done < <(compgen -f -- "$word")
        return
    fi
    if (( directive & 16 )); then
        compopt -o filenames 2>/dev/null
        if (( ${#comps[@]} )); then
            mapfile -t COMPREPLY < <(cd -- "${comps[0]}" 2>/dev/null && compgen -d -- "$word")
        else
            mapfile -t COMPREPLY < <(compgen -d -- "$word")
        fi
        return
    fi
    if (( ${#comps[@]} == 0 )); then
        (( directive & 4 )) && compopt +o default 2>/dev/null
        COMPREPLY=()
        return
    fi
    COMPREPLY=("${comps[@]}")
}

complete -o default -F __@FN@_complete @PROG@
)SH";

// Zsh script: colons in candidates are escaped, and the first tab becomes the ":" separator
// _describe expects. Bit 2 adds an empty suffix. With no candidates and bit 4 clear, it falls back
// to _files. The final block lets the file be either autoloaded or sourced.
const char* kZsh = R"SH(#compdef @PROG@
# zsh completion for @PROG@

_@FN@() {
    local -a args lines comps
    local out directive line
    args=("${(@)words[2,CURRENT-1]}")
    out=$("${words[1]}" @REQ@ "${args[@]}" "${words[CURRENT]}" 2>/dev/null)
    lines=("${(@f)out}")
    directive=0
    if [[ ${lines[-1]} == :* ]]; then
        directive=${lines[-1]#:}
        lines=("${(@)lines[1,-2]}")
    fi
    (( directive & 1 )) && return 1
    for line in "${lines[@]}"; do
        [[ -z $line ]] && continue
        line=${line//:/\\:}
        comps+=("${line/$'\t'/:}")
    done
    if (( directive & 8 )); then
        local -a globs
        for line in "${lines[@]}"; do globs+=("*.${line}"); done
        _files -g "(${(j:|:)globs})"
        return
    fi
    if (( directive & 16 )); then
        _files -/
        return
    fi
    if (( ${#comps} )); then
        if (( directive & 2 )); then
            _describe -t values 'completions' comps -S ''
        else
            _describe -t values 'completions' comps
        fi
    elif (( ! (directive & 4) )); then
        _files
    fi
}

if [ "$funcstack[1]" = "_@FN@" ]; then
    _@FN@ "$@"
else
    compdef _@FN@ @PROG@
fi
)SH";

// Fish script: reacts only to bits 1 and 4 of the directive. With no candidates and bit 4 clear,
// it completes paths. Otherwise it echoes each line unchanged and leaves any tab-separated
// description to fish.
const char* kFish = R"SH(# fish completion for @PROG@

function __@FN@_complete
    set -l args (commandline -opc)
    set -e args[1]
    set -l cur (commandline -ct)
    set -l out (@PROG@ @REQ@ $args "$cur" 2>/dev/null)
    set -l directive 0
    if test (count $out) -gt 0; and string match -q -r '^:[0-9]+$' -- $out[-1]
        set directive (string sub --start 2 -- $out[-1])
        set -e out[-1]
    end
    if test (math "$directive % 2") -eq 1
        return
    end
    if test (count $out) -eq 0
        if test (math "floor($directive / 4) % 2") -eq 0
            __fish_complete_path "$cur"
        end
        return
    end
    for line in $out
        echo $line
    end
end

complete -c @PROG@ -f -a '(__@FN@_complete)'
)SH";

// PowerShell script: skips the command name. When the current word is not empty it also drops the
// last element, since that is the word being completed. Empty words are sent as '""' so an empty
// current word still reaches the program. Each line is split at the first tab into a name and a
// description, using a single space when there is no description.
const char* kPowershell = R"SH(# powershell completion for @PROG@

Register-ArgumentCompleter -Native -CommandName '@PROG@' -ScriptBlock {
    param($WordToComplete, $CommandAst, $CursorPosition)
    $elements = @($CommandAst.CommandElements | Select-Object -Skip 1 | ForEach-Object { $_.ToString() })
    if ($WordToComplete -ne '' -and $elements.Count -gt 0) {
        $elements = @($elements | Select-Object -First ($elements.Count - 1))
    }
    $request = @('@REQ@') + $elements + @("$WordToComplete")
    $request = $request | ForEach-Object { if ($_ -eq '') { '""' } else { $_ } }
    $out = @(& '@PROG@' @request 2>$null)
    if ($out.Count -eq 0) { return }
    $directive = 0
    if ($out[-1] -match '^:(\d+)$') {
        $directive = [int]$Matches[1]
        $out = @($out | Select-Object -First ($out.Count - 1))
    }
    if ($directive -band 1) { return }
    if ($out.Count -eq 0) {
        if ($directive -band 4) { return '' }
        return
    }
    $out | ForEach-Object {
        $name, $desc = $_ -split "`t", 2
        if (-not $desc) { $desc = ' ' }
        [System.Management.Automation.CompletionResult]::new($name, $name, 'ParameterValue', $desc)
    }
}
)SH";

// The flag whose value is being completed, with the arguments and word left to complete.
struct FlagCompletion {
    // Null when the word being completed is not a flag value.
    Flag* flag = nullptr;
    // The args still to parse. When the value is the next word, the flag name is removed from the
    // end so parsing does not need a value for it.
    Args args;
    std::string toComplete;
    // Set when the named flag does not exist on the command. In that case args and toComplete are
    // restored to their inputs.
    Error err;
};

// A one-character name is treated as a shorthand, looked up in the local set first and then the
// inherited set, and turned into the full name. Returns null when no flag matches.
Flag* findFlag(Command& cmd, std::string name) {
    if (name.size() == 1) {
        Flag* s = cmd.Flags().ShorthandLookup(name);
        if (!s) s = cmd.InheritedFlags().ShorthandLookup(name);
        if (!s) return nullptr;
        name = s->Name;
    }
    return cmd.Flag(name);
}

// "--x" and longer count as flags, as do "-x" and short groups like "-abc". A bare "-" or "--"
// does not.
bool isFlagArg(const std::string& a) {
    return (a.size() >= 3 && startsWith(a, "--")) || (a.size() >= 2 && a[0] == '-' && a[1] != '-');
}

// Two forms are detected. "--format=js" gives flag "format" with toComplete "js", and "-c=wo"
// takes the single character before "=". A value-taking flag as the last arg, such as args ending
// in "--format" with word "j", gives flag "format" and pops it from args. For a short group like
// "-abc" the last character names the flag.
FlagCompletion checkIfFlagCompletion(Command& cmd, const Args& args, const std::string& lastArg) {
    FlagCompletion r{nullptr, args, lastArg, nullptr};
    // Commands that parse their own flags get no flag-value completion. Everything is passed
    // through as args.
    if (cmd.DisableFlagParsing) return r;
    std::string flagName;
    bool withEqual = false;
    if (!lastArg.empty() && lastArg[0] == '-') {
        size_t eq = lastArg.find('=');
        if (eq == std::string::npos) return r;  // completing a flag name
        flagName = startsWith(lastArg.substr(0, eq), "--") ? lastArg.substr(2, eq - 2) : lastArg.substr(eq - 1, 1);
        r.toComplete = lastArg.substr(eq + 1);
        withEqual = true;
    }
    if (flagName.empty() && !args.empty()) {
        const std::string& prev = args.back();
        if (isFlagArg(prev) && prev.find('=') == std::string::npos) {
            flagName = startsWith(prev, "--") ? prev.substr(2) : prev.substr(prev.size() - 1);
            r.args.pop_back();
        }
    }
    if (flagName.empty()) return r;
    Flag* f = findFlag(cmd, flagName);
    if (!f) {
        r.args = args;
        r.toComplete = lastArg;
        r.err = Errorf("Subcommand '%s' does not support flag '%s'", cmd.Name(), flagName);
        return r;
    }
    // Only the separate-word form is undone for flags that need no value. "--rw=" still completes
    // a value.
    if (!withEqual && !f->NoOptDefVal.empty()) {
        // a boolean before the word: not a value after all
        r.args = args;
        return r;
    }
    r.flag = f;
    return r;
}

// Candidates have the form "name<TAB>usage". The long and short forms are each offered when they
// match the prefix, so "-" yields both "--name" and "-n". Hidden flags are never offered.
std::vector<std::string> flagNameCompletions(const Flag& f, const std::string& toComplete) {
    std::vector<std::string> out;
    if (f.Hidden) return out;
    if (startsWith("--" + f.Name, toComplete)) out.push_back("--" + f.Name + "\t" + f.Usage);
    if (!f.Shorthand.empty() && startsWith("-" + f.Shorthand, toComplete))
        out.push_back("-" + f.Shorthand + "\t" + f.Usage);
    return out;
}

// Offers only flags marked Required and not yet set. Inherited flags come first, then local ones.
std::vector<std::string> requiredFlagCompletions(Command& cmd, const std::string& toComplete) {
    std::vector<std::string> out;
    auto visit = [&](cli::Flag& f) {
        if (f.Required && !f.Changed) {
            auto c = flagNameCompletions(f, toComplete);
            out.insert(out.end(), c.begin(), c.end());
        }
    };
    cmd.InheritedFlags().VisitAll(visit);
    cmd.LocalFlags().VisitAll(visit);
    return out;
}

}  // namespace

// Used as a completion function that returns no candidates and the directive that turns off file
// completion.
Completions NoFileCompletions(Command&, const Args&, const std::string&) {
    return {{}, ShellCompDirectiveNoFileComp};
}

// Values of 64 and above are reported as unexpected. Otherwise the names of the set bits are
// joined with ", ", and zero gives "ShellCompDirectiveDefault".
std::string DirectiveText(int d) {
    if (d >= 64) return Sprintf("ERROR: unexpected ShellCompDirective value: %d", d);
    std::vector<std::string> names;
    if (d & ShellCompDirectiveError) names.push_back("ShellCompDirectiveError");
    if (d & ShellCompDirectiveNoSpace) names.push_back("ShellCompDirectiveNoSpace");
    if (d & ShellCompDirectiveNoFileComp) names.push_back("ShellCompDirectiveNoFileComp");
    if (d & ShellCompDirectiveFilterFileExt) names.push_back("ShellCompDirectiveFilterFileExt");
    if (d & ShellCompDirectiveFilterDirs) names.push_back("ShellCompDirectiveFilterDirs");
    if (d & ShellCompDirectiveKeepOrder) names.push_back("ShellCompDirectiveKeepOrder");
    if (names.empty()) return "ShellCompDirectiveDefault";
    std::string out;
    for (size_t i = 0; i < names.size(); ++i) out += (i ? ", " : "") + names[i];
    return out;
}

// The template is chosen by shell name, and any other name returns an error. @FN@ takes the
// identifier-safe form of the root's name because it builds shell function names. @PROG@ takes the
// name unchanged. @REQ@ selects which request command the script calls.
Result<std::string> Command::GenCompletionScript(const std::string& shell, bool descriptions) {
    const char* tmpl = shell == "bash"         ? kBash
                       : shell == "zsh"        ? kZsh
                       : shell == "fish"       ? kFish
                       : shell == "powershell" ? kPowershell
                                               : nullptr;
    if (!tmpl) return Errorf("unsupported shell %q", shell);
    std::string name = Root().Name();
    std::string s = replaceAll(tmpl, "@FN@", ident(name));
    s = replaceAll(s, "@PROG@", name);
    return replaceAll(s, "@REQ@", descriptions ? kRequestCmd : kRequestNoDescCmd);
}

// The last arg is the word being completed, and the rest is resolved the same way the root
// resolves commands at run time. Flags are parsed so Changed reflects the line typed so far. The
// result then comes from one of three paths: flag names, subcommands and positionals, or a flag's
// value. Lookup and parse failures go to *errOut with no candidates.
Completions Command::GetCompletions(const cli::Args& all, Command** finalOut, Error* errOut) {
    Command& root = Root();
    std::string toComplete = all.empty() ? "" : all.back();
    // Drops the word being completed. An empty input gives an empty list.
    cli::Args trimmed(all.begin(), all.empty() ? all.end() : all.end() - 1);
    FindResult found = root.TraverseChildren ? root.Traverse(trimmed) : root.Find(trimmed);
    if (found.err || !found.cmd) {
        *errOut = Errorf("unable to find a command for arguments: %v", trimmed);
        return {};
    }
    Command& fc = *found.cmd;
    *finalOut = &fc;
    // Adds the help and version flags so they can be parsed and offered like any other flag.
    fc.InitDefaultHelpFlag();
    fc.InitDefaultVersionFlag();

    FlagCompletion fcomp = checkIfFlagCompletion(fc, found.args, toComplete);
    toComplete = fcomp.toComplete;
    if (auto err = fc.ParseFlags(fcomp.args)) {
        *errOut = Errorf("Error while parsing flags from args %v: %s", fcomp.args, err.Message());
        return {};
    }
    if (fcomp.err) {
        *errOut = fcomp.err;
        return {};
    }
    // Once help or version has been given, the command will not run, so nothing more is offered.
    if (fc.Flags().Changed("help") || fc.Flags().Changed("version")) return {{}, ShellCompDirectiveNoFileComp};
    // With DisableFlagParsing the flag set never consumed anything, so the raw args are used.
    cli::Args args = fc.DisableFlagParsing ? fcomp.args : fc.Flags().Args();

    Completions out;
    // When completing a flag name, any unset required flags are offered, and only those if there
    // are any. Otherwise every flag not yet set is offered, plus flags whose type name contains
    // Slice or Array, since those can be repeated. A command that parses its own flags then also
    // falls through to its completion function.
    if (!fcomp.flag && !toComplete.empty() && toComplete[0] == '-' && toComplete.find('=') == std::string::npos) {
        out.candidates = requiredFlagCompletions(fc, toComplete);
        if (out.candidates.empty()) {
            auto visit = [&](cli::Flag& f) {
                std::string t = f.Value->Type();
                bool repeatable = t.find("Slice") != std::string::npos || t.find("Array") != std::string::npos;
                if (!f.Changed || repeatable) {
                    auto c = flagNameCompletions(f, toComplete);
                    out.candidates.insert(out.candidates.end(), c.begin(), c.end());
                }
            };
            fc.InheritedFlags().VisitAll(visit);
            fc.LocalFlags().VisitAll(visit);
        }
        out.directive = ShellCompDirectiveNoFileComp;
        if (!fc.DisableFlagParsing) return out;
    } else if (!fcomp.flag) {
        // Without TraverseChildren, a local non-persistent flag already given means no subcommand
        // can follow, so subcommands are not offered.
        bool localFlagSeen = false;
        if (!root.TraverseChildren) {
            fc.LocalNonPersistentFlags().VisitAll([&](cli::Flag& f) {
                if (f.Changed) localFlagSeen = true;
            });
        }
        if (args.empty() && !localFlagSeen) {
            // Only available commands and the help command are listed. The directive turns off
            // file completion as soon as one such command exists, even if none matches the prefix.
            for (Command* sub : fc.Commands()) {
                if (!sub->IsAvailableCommand() && !sub->IsHelpCommand()) continue;
                if (startsWith(sub->Name(), toComplete)) out.candidates.push_back(sub->Name() + "\t" + sub->Short);
                out.directive = ShellCompDirectiveNoFileComp;
            }
        }
        auto req = requiredFlagCompletions(fc, toComplete);
        out.candidates.insert(out.candidates.end(), req.begin(), req.end());
        // A non-empty ValidArgs list is offered only for the first positional. It also ends the
        // search, so ValidArgsFunction is never consulted.
        if (!fc.ValidArgs.empty()) {
            if (args.empty()) {
                for (const auto& v : fc.ValidArgs)
                    if (startsWith(v, toComplete)) out.candidates.push_back(v);
                out.directive = ShellCompDirectiveNoFileComp;
            }
            return out;
        }
    }
    // Uses the flag's registered completion function when completing a value, otherwise
    // ValidArgsFunction. Its candidates are appended after any already found, and its directive
    // replaces the earlier one.
    CompletionFunc fn = fcomp.flag ? fc.FlagCompletionFunc(fcomp.flag) : fc.ValidArgsFunction;
    if (fn) {
        Completions more = fn(fc, args, toComplete);
        out.candidates.insert(out.candidates.end(), more.candidates.begin(), more.candidates.end());
        out.directive = more.directive;
    }
    return out;
}

void Command::initDefaultCompletionCmd() {
    // Skipped when disabled or when a "completion" child already exists, so a user-defined one is
    // kept.
    if (DisableDefaultCompletionCmd) return;
    for (const auto& c : children_)
        if (c->Name() == "completion") return;
    auto comp = std::make_unique<Command>("completion", "Generate the autocompletion script for the specified shell");
    comp->Long = Sprintf(
        "Generate the autocompletion script for %s for the specified shell.\n"
        "See each sub-command's help for details on how to use the generated script.\n",
        Name());
    comp->Args = NoArgs;
    comp->ValidArgsFunction = NoFileCompletions;
    struct Shell {
        const char* name;
        const char* howTo;
    };
    const Shell shells[] = {
        {"bash", "To load completions in your current shell session:\n\n\tsource <(%s completion bash)\n\n"
                 "To load completions for every new session, execute once:\n\n"
                 "\t%s completion bash > /etc/bash_completion.d/%s\n"},
        {"zsh", "To load completions in your current shell session:\n\n\tsource <(%s completion zsh)\n\n"
                "To load completions for every new session, execute once:\n\n"
                "\t%s completion zsh > \"${fpath[1]}/_%s\"\n"},
        {"fish", "To load completions in your current shell session:\n\n\t%s completion fish | source\n\n"
                 "To load completions for every new session, execute once:\n\n"
                 "\t%s completion fish > ~/.config/fish/completions/%s.fish\n"},
        {"powershell", "To load completions in your current shell session:\n\n"
                       "\t%s completion powershell | Out-String | Invoke-Expression\n\n"
                       "To load completions for every new session, add the output of the above command\n"
                       "to your powershell profile (%s, %s).\n"},
    };
    for (const auto& sh : shells) {
        auto c = std::make_unique<Command>(sh.name, Sprintf("Generate the autocompletion script for %s", sh.name));
        std::string name = Name();
        // Every howTo text has exactly three %s, each filled with the program name.
        c->Long = Sprintf("Generate the autocompletion script for the %s shell.\n\n", sh.name) +
                  Sprintf(sh.howTo, name, name, name) + "\nYou will need to start a new shell for this setup to take effect.\n";
        c->Args = NoArgs;
        c->DisableFlagsInUseLine = true;
        c->ValidArgsFunction = NoFileCompletions;
        bool* noDesc = c->Flags().Bool("no-descriptions", false, "disable completion descriptions");
        std::string shell = sh.name;
        // `noDesc` points into the flag set and is read inside RunE, so it holds the parsed value
        // of the run, not the default.
        c->RunE = [noDesc, shell](Command& cmd, const cli::Args&) -> Error {
            auto script = cmd.Root().GenCompletionScript(shell, !*noDesc);
            if (!script) return script.error();
            cmd.OutOrStdout() << *script;
            return nullptr;
        };
        comp->AddCommand(std::move(c));
    }
    AddCommand(std::move(comp));
}

void Command::initCompleteCmds() {
    // Each request command is added only when findNext does not already resolve its name.
    for (const char* name : {kRequestCmd, kRequestNoDescCmd}) {
        if (findNext(name)) continue;
        auto c = std::make_unique<Command>(std::string(name) + " [command-line]",
                                           "Request shell completion choices for the specified command-line");
        c->Long = std::string(name) +
                  " is a special command that is used by the shell completion logic\n"
                  "to request completion choices for the specified command-line.";
        c->Hidden = true;
        // With flag parsing off, every word of the line, including flags, reaches RunE as an arg.
        // At least one arg is required: the word to complete, which may be empty.
        c->DisableFlagParsing = true;
        c->DisableFlagsInUseLine = true;
        c->Args = MinimumNArgs(1);
        bool noDesc = std::string(name) == kRequestNoDescCmd;
        c->RunE = [noDesc](Command& cmd, const cli::Args& args) -> Error {
            Command* finalCmd = &cmd;
            Error err;
            // Output format: one candidate per line, then a ":<directive>" line that every script
            // reads as its last line. Errors go to stderr, which the scripts discard, and the
            // directive is printed even after an error.
            Completions comps = cmd.Root().GetCompletions(args, &finalCmd, &err);
            std::ostream& out = finalCmd->OutOrStdout();
            if (err) finalCmd->ErrOrStderr() << "Error: " << err.Message() << "\n";
            for (std::string comp : comps.candidates) {
                // The NoDesc variant cuts each candidate at the tab. Cutting at a newline keeps
                // one candidate per line, and surrounding spaces, tabs and carriage returns are
                // trimmed.
                if (noDesc) comp = comp.substr(0, comp.find('\t'));
                comp = comp.substr(0, comp.find('\n'));
                size_t b = comp.find_first_not_of(" \t\r");
                size_t e = comp.find_last_not_of(" \t\r");
                comp = b == std::string::npos ? "" : comp.substr(b, e - b + 1);
                out << comp << "\n";
            }
            out << ":" << comps.directive << "\n";
            // A readable form of the directive, written to stderr only.
            finalCmd->ErrOrStderr() << "Completion ended with directive: " << DirectiveText(comps.directive) << "\n";
            return nullptr;
        };
        AddCommand(std::move(c));
    }
}

}  // namespace platform::cli
