// Command-line flags: typed values, long and one-letter names, and a set that parses an argument list.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "platform/base/error.h"

namespace platform::cli {

// A flag's value: set from text, shown as text, named by its type ("string", "bool", ...).
class Value {
public:
    virtual ~Value() = default;
    virtual std::string String() const = 0;
    virtual Error Set(const std::string& text) = 0;
    virtual std::string Type() const = 0;
};

struct Flag {
    std::string Name;         // long name, without dashes
    std::string Shorthand;    // one letter or empty
    std::string Usage;        // help text
    std::string DefValue;     // the default as text
    std::string NoOptDefVal;  // the value taken when the flag is given without one ("true" for booleans)
    std::shared_ptr<cli::Value> Value;
    bool Changed = false;  // set on the command line
    bool Hidden = false;
    bool Required = false;
    // Groups this flag belongs to, each the member names joined by blanks.
    std::vector<std::string> GroupsTogether, GroupsExclusive, GroupsOneRequired;
};

// Returned by Parse for --help / -h when no such flag is defined.
const Error& ErrHelp();

class FlagSet {
public:
    explicit FlagSet(std::string name = "") : name_(std::move(name)) {}

    const std::string& Name() const { return name_; }

    // Adds an existing flag (shared with other sets). Faults on a name or shorthand defined twice.
    void AddFlag(std::shared_ptr<Flag> f);
    // Adds the flags of `other` whose names are not yet here.
    void AddFlagSet(const FlagSet& other);
    // Defines a flag over a value; the flag's default is the value's current text.
    Flag* Var(std::shared_ptr<cli::Value> v, const std::string& name, const std::string& usage);
    Flag* VarP(std::shared_ptr<cli::Value> v, const std::string& name, const std::string& shorthand,
               const std::string& usage);

    // Typed definitions: XxxVar binds the caller's variable (which must outlive the set's use), Xxx keeps
    // the value in the set and returns a pointer to it. The P forms take a one-letter shorthand.
#define VYRNA_CLI_FLAG_DECL(Name, T, Arg)                                                                   \
    void Name##Var(T* p, const std::string& name, Arg value, const std::string& usage);                   \
    void Name##VarP(T* p, const std::string& name, const std::string& shorthand, Arg value,               \
                    const std::string& usage);                                                            \
    T* Name(const std::string& name, Arg value, const std::string& usage);                                \
    T* Name##P(const std::string& name, const std::string& shorthand, Arg value, const std::string& usage); \
    Result<T> Get##Name(const std::string& name) const;
    VYRNA_CLI_FLAG_DECL(Bool, bool, bool)
    VYRNA_CLI_FLAG_DECL(String, std::string, const std::string&)
    VYRNA_CLI_FLAG_DECL(Int, int, int)
    VYRNA_CLI_FLAG_DECL(Int64, int64_t, int64_t)
    VYRNA_CLI_FLAG_DECL(Float64, double, double)
    VYRNA_CLI_FLAG_DECL(Duration, std::chrono::nanoseconds, std::chrono::nanoseconds)
    // Comma-separated values (CSV quoting); repeated flags append.
    VYRNA_CLI_FLAG_DECL(StringSlice, std::vector<std::string>, const std::vector<std::string>&)
    // One value per occurrence, never split.
    VYRNA_CLI_FLAG_DECL(StringArray, std::vector<std::string>, const std::vector<std::string>&)
#undef VYRNA_CLI_FLAG_DECL

    Flag* Lookup(const std::string& name) const;
    std::shared_ptr<Flag> LookupShared(const std::string& name) const;
    // The flags in definition order.
    const std::vector<std::shared_ptr<Flag>>& Definitions() const { return order_; }
    Flag* ShorthandLookup(const std::string& letter) const;
    // Whether the flag exists and was set on the command line (or through Set).
    bool Changed(const std::string& name) const;
    // Sets a flag by name as the command line would, marking it changed.
    Error Set(const std::string& name, const std::string& value);
    Error MarkHidden(const std::string& name);

    // Visits every flag, in name order when sorting is on (the default), else in definition order.
    void VisitAll(const std::function<void(Flag&)>& fn) const;
    // Visits the changed flags only.
    void Visit(const std::function<void(Flag&)>& fn) const;
    bool HasFlags() const { return !order_.empty(); }
    bool HasAvailableFlags() const;  // any flag not hidden
    size_t Size() const { return order_.size(); }

    // Parses flags from args; the rest are the positional arguments. Stops at the first error and keeps
    // what was set before it.
    Error Parse(const std::vector<std::string>& args);
    bool Parsed() const { return parsed_; }
    const std::vector<std::string>& Args() const { return args_; }
    size_t NArg() const { return args_.size(); }
    // How many positional arguments stood before "--", or -1 when there was none.
    int ArgsLenAtDash() const { return argsLenAtDash_; }

    // When off, the first positional argument ends flag parsing.
    void SetInterspersed(bool on) { interspersed_ = on; }
    // When on, unknown flags (and the value word after them) are skipped instead of failing.
    void SetIgnoreUnknown(bool on) { ignoreUnknown_ = on; }
    void SetSortFlags(bool on) { sortFlags_ = on; }
    bool SortFlags() const { return sortFlags_; }

    // The help lines of the visible flags, aligned, each ending with a newline.
    std::string FlagUsages() const;

private:
    Error setFlag(Flag& f, const std::string& value, const std::string& shownName);
    Error parseLong(const std::string& s, std::vector<std::string>& rest);
    Error parseShort(const std::string& s, std::vector<std::string>& rest);
    std::vector<std::shared_ptr<Flag>> sorted() const;
    template <class T>
    Result<T> getTyped(const std::string& name, const char* type) const;

    std::string name_;
    std::vector<std::shared_ptr<Flag>> order_;
    std::map<std::string, std::shared_ptr<Flag>> formal_;
    std::map<char, std::shared_ptr<Flag>> shorthands_;
    std::vector<std::string> args_;
    int argsLenAtDash_ = -1;
    bool parsed_ = false;
    bool interspersed_ = true;
    bool ignoreUnknown_ = false;
    bool sortFlags_ = true;
};

// Parsers with the texts of the errors users see in "invalid argument" messages.
Result<bool> ParseBool(const std::string& s);
Result<int64_t> ParseInt(const std::string& s, int bits = 64);
Result<double> ParseFloat(const std::string& s);
// Durations such as "1h30m", "250ms", "-1.5s".
Result<std::chrono::nanoseconds> ParseDuration(const std::string& s);

}  // namespace platform::cli
