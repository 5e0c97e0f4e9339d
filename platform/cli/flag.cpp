/*
 * Turns command-line words into typed flag values and renders their help. Each Value subclass
 * holds a pointer to its storage, either borrowed or owned through a shared_ptr, and converts text
 * with the parsers at the top. FlagSet indexes shared Flag objects by name, by one-letter
 * shorthand and in definition order. Parse walks the words, and parseLong or parseShort decide
 * where each value comes from before setFlag stores it and marks the flag Changed. The getters
 * read values back by type name, and FlagUsages formats help lines from the same records. Flags
 * must be defined before Parse, and redefinition panics.
 */
#include "platform/cli/flag.h"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <limits>

#include "platform/base/format.h"

namespace platform::cli {

// Builds one error on first use and returns the same object every time. parseLong and parseShort
// return it when an undefined "help" or "h" is given.
const Error& ErrHelp() {
    static const Error e = NewError("pflag: help requested");
    return e;
}

// ---- parsers ----

Result<bool> ParseBool(const std::string& s) {
    // Spellings are matched exactly. "yes" or "tRue" fall through to the syntax error.
    if (s == "1" || s == "t" || s == "T" || s == "true" || s == "TRUE" || s == "True") return true;
    if (s == "0" || s == "f" || s == "F" || s == "false" || s == "FALSE" || s == "False") return false;
    return Errorf("strconv.ParseBool: parsing %q: invalid syntax", s);
}

// Parses an optional sign, an optional base prefix and digits, with underscores skipped. Overflow
// is tracked instead of returned early so any later bad character still reports a syntax error.
// bits sets the signed limit: with bits 32, "2147483648" is out of range but "-2147483648" is
// accepted.
Result<int64_t> ParseInt(const std::string& s, int bits) {
    auto syntax = [&] { return Errorf("strconv.ParseInt: parsing %q: invalid syntax", s); };
    auto range = [&] { return Errorf("strconv.ParseInt: parsing %q: value out of range", s); };
    size_t i = 0;
    bool neg = false;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) neg = s[i++] == '-';
    int base = 10;
    bool underscoreOK = true;  // base prefix rules: underscores may separate digits
    if (i + 1 < s.size() && s[i] == '0') {
        // Or-ing with 0x20 lowercases a letter, so "0X1F" is read like "0x1f", giving 31.
        char p = static_cast<char>(s[i + 1] | 0x20);
        if (p == 'x') base = 16, i += 2, underscoreOK = true;
        else if (p == 'b') base = 2, i += 2, underscoreOK = true;
        else if (p == 'o') base = 8, i += 2, underscoreOK = true;
        else base = 8, i += 1, underscoreOK = true;
    }
    if (i >= s.size()) return syntax();
    uint64_t v = 0;
    bool overflow = false, sawDigit = false;
    for (; i < s.size(); ++i) {
        char c = s[i];
        if (c == '_' && underscoreOK) continue;
        int d;
        if (c >= '0' && c <= '9') d = c - '0';
        else if ((c | 0x20) >= 'a' && (c | 0x20) <= 'z') d = (c | 0x20) - 'a' + 10;
        else return syntax();
        if (d >= base) return syntax();
        sawDigit = true;
        // This test is true exactly when v * base + d would exceed the uint64 maximum.
        if (v > (std::numeric_limits<uint64_t>::max() - static_cast<uint64_t>(d)) / static_cast<uint64_t>(base))
            overflow = true;
        else
            v = v * static_cast<uint64_t>(base) + static_cast<uint64_t>(d);
    }
    if (!sawDigit) return syntax();
    uint64_t limit = uint64_t{1} << (bits - 1);
    if (overflow || (!neg && v >= limit) || (neg && v > limit)) return range();
    // The negation is done in unsigned arithmetic, so v equal to 2^63 with a minus sign converts
    // to the minimum int64 without signed overflow.
    return neg ? static_cast<int64_t>(0 - v) : static_cast<int64_t>(v);
}

Result<double> ParseFloat(const std::string& s) {
    auto syntax = [&] { return Errorf("strconv.ParseFloat: parsing %q: invalid syntax", s); };
    // strtod would skip leading whitespace, so it is rejected here explicitly.
    if (s.empty() || std::isspace(static_cast<unsigned char>(s[0]))) return syntax();
    std::string t;
    for (char c : s)
        if (c != '_') t += c;
    errno = 0;
    char* end = nullptr;
    double v = std::strtod(t.c_str(), &end);
    // Any trailing characters strtod did not consume, such as "1.5x", make the whole string
    // invalid.
    if (end != t.c_str() + t.size()) return syntax();
    // Only overflow to infinity is an error. An underflow that sets ERANGE still returns the small
    // value.
    if (errno == ERANGE && std::isinf(v))
        return Errorf("strconv.ParseFloat: parsing %q: value out of range", s);
    return v;
}

// Sums one or more number-unit pairs into nanoseconds, with an optional sign applying to the
// whole. For example, "1h30m" gives 3600e9 + 30*60e9 = 5.4e12, and "1.5h" gives (1 + 5/10) *
// 3600e9, the same total.
Result<std::chrono::nanoseconds> ParseDuration(const std::string& orig) {
    auto invalid = [&] { return Errorf("time: invalid duration %s", Quote(orig)); };
    std::string s = orig;
    bool neg = false;
    size_t i = 0;
    if (i < s.size() && (s[i] == '-' || s[i] == '+')) neg = s[i++] == '-';
    // Only a bare "0", with or without a sign, may omit the unit. "5" fails below with a missing
    // unit.
    if (s.substr(i) == "0") return std::chrono::nanoseconds(0);
    if (i >= s.size()) return invalid();
    long double total = 0;
    while (i < s.size()) {
        size_t start = i;
        long double v = 0;
        while (i < s.size() && s[i] >= '0' && s[i] <= '9') v = v * 10 + (s[i++] - '0');
        bool pre = i > start;
        long double frac = 0, scale = 1;
        bool post = false;
        if (i < s.size() && s[i] == '.') {
            ++i;
            size_t fs = i;
            while (i < s.size() && s[i] >= '0' && s[i] <= '9') {
                frac = frac * 10 + (s[i++] - '0');
                scale *= 10;
            }
            post = i > fs;
        }
        // A number needs digits on at least one side of the point, so ".5s" and "5.s" are accepted
        // but ".s" is not.
        if (!pre && !post) return invalid();
        size_t us = i;
        while (i < s.size() && s[i] != '.' && !(s[i] >= '0' && s[i] <= '9')) ++i;
        std::string unit = s.substr(us, i - us);
        if (unit.empty()) return Errorf("time: missing unit in duration %s", Quote(orig));
        long double mult;
        if (unit == "ns") mult = 1;
        else if (unit == "us" || unit == "\xC2\xB5s" || unit == "\xCE\xBCs") mult = 1e3;
        else if (unit == "ms") mult = 1e6;
        else if (unit == "s") mult = 1e9;
        else if (unit == "m") mult = 60e9;
        else if (unit == "h") mult = 3600e9;
        else return Errorf("time: unknown unit %s in duration %s", Quote(unit), Quote(orig));
        total += (v + frac / scale) * mult;
        // Exceeding the int64 range reports an invalid duration, not a separate range error.
        if (total > static_cast<long double>(std::numeric_limits<int64_t>::max())) return invalid();
    }
    // The sum is kept in long double and rounded to the nearest nanosecond only at the end.
    auto n = static_cast<int64_t>(std::llroundl(total));
    return std::chrono::nanoseconds(neg ? -n : n);
}

namespace {

// CSV of one line, as the slice flags read and show their values.
Result<std::vector<std::string>> readCSV(const std::string& s) {
    std::vector<std::string> out;
    if (s.empty()) return out;
    std::string cur;
    size_t i = 0;
    while (true) {
        cur.clear();
        if (i < s.size() && s[i] == '"') {
            ++i;
            bool closed = false;
            while (i < s.size()) {
                if (s[i] == '"') {
                    if (i + 1 < s.size() && s[i + 1] == '"') {
                        cur += '"';
                        i += 2;
                        continue;
                    }
                    ++i;
                    closed = true;
                    break;
                }
                cur += s[i++];
            }
            // After a closing quote, only the end of input or a comma may follow.
            if (!closed || (i < s.size() && s[i] != ',')) return Errorf("parse error on line 1: bare \" in field");
        } else {
            while (i < s.size() && s[i] != ',') {
                if (s[i] == '"') return Errorf("parse error on line 1: bare \" in non-quoted field");
                cur += s[i++];
            }
        }
        out.push_back(cur);
        if (i >= s.size()) break;
        ++i;  // the comma
        if (i == s.size()) {
            out.emplace_back();
            break;
        }
    }
    return out;
}

// Quotes a field only when it holds a comma, a quote, CR or LF, or starts with a space or tab.
// Inner quotes are doubled, so readCSV reads the output back into the same fields.
std::string writeCSV(const std::vector<std::string>& v) {
    std::string out;
    for (size_t k = 0; k < v.size(); ++k) {
        if (k) out += ',';
        const std::string& f = v[k];
        bool quote = f.find_first_of(",\"\r\n") != std::string::npos || (!f.empty() && (f[0] == ' ' || f[0] == '\t'));
        if (!quote) {
            out += f;
            continue;
        }
        out += '"';
        for (char c : f) {
            if (c == '"') out += '"';
            out += c;
        }
        out += '"';
    }
    return out;
}

template <class T>
class TypedValue : public Value {
public:
    explicit TypedValue(T* p) : p_(p) {}
    // Storage is owned here. own_ keeps it alive and p_ points into it. With the raw-pointer
    // constructor, the caller's storage must outlive this value.
    explicit TypedValue(std::shared_ptr<T> own) : own_(std::move(own)), p_(own_.get()) {}
    T* ptr() const { return p_; }

protected:
    // own_ must be declared before p_, because p_ is initialized from own_.get() in the member
    // initializer list.
    std::shared_ptr<T> own_;
    T* p_;
};

class BoolValue : public TypedValue<bool> {
public:
    using TypedValue::TypedValue;
    std::string String() const override { return *p_ ? "true" : "false"; }
    Error Set(const std::string& s) override {
        auto r = ParseBool(s);
        if (!r) return r.error();
        *p_ = *r;
        return nullptr;
    }
    std::string Type() const override { return "bool"; }
};

class StringValue : public TypedValue<std::string> {
public:
    using TypedValue::TypedValue;
    std::string String() const override { return *p_; }
    Error Set(const std::string& s) override {
        *p_ = s;
        return nullptr;
    }
    std::string Type() const override { return "string"; }
};

class IntValue : public TypedValue<int> {
public:
    using TypedValue::TypedValue;
    std::string String() const override { return std::to_string(*p_); }
    Error Set(const std::string& s) override {
        auto r = ParseInt(s, 32);
        if (!r) return r.error();
        *p_ = static_cast<int>(*r);
        return nullptr;
    }
    std::string Type() const override { return "int"; }
};

class Int64Value : public TypedValue<int64_t> {
public:
    using TypedValue::TypedValue;
    std::string String() const override { return std::to_string(*p_); }
    Error Set(const std::string& s) override {
        auto r = ParseInt(s, 64);
        if (!r) return r.error();
        *p_ = *r;
        return nullptr;
    }
    std::string Type() const override { return "int64"; }
};

class Float64Value : public TypedValue<double> {
public:
    using TypedValue::TypedValue;
    std::string String() const override { return FormatFloatShortest(*p_); }
    Error Set(const std::string& s) override {
        auto r = ParseFloat(s);
        if (!r) return r.error();
        *p_ = *r;
        return nullptr;
    }
    std::string Type() const override { return "float64"; }
};

class DurationValue : public TypedValue<std::chrono::nanoseconds> {
public:
    using TypedValue::TypedValue;
    std::string String() const override { return FormatDuration(*p_); }
    Error Set(const std::string& s) override {
        auto r = ParseDuration(s);
        if (!r) return r.error();
        *p_ = *r;
        return nullptr;
    }
    std::string Type() const override { return "duration"; }
};

// The first Set replaces the default; later ones append.
class StringSliceValue : public TypedValue<std::vector<std::string>> {
public:
    using TypedValue::TypedValue;
    std::string String() const override { return "[" + writeCSV(*p_) + "]"; }
    // One Set may add several items from CSV text. The first call replaces the default, later
    // calls append: with --plugin=a,b then --plugin=c the value becomes a, b, c. changed_ is never
    // reset.
    Error Set(const std::string& s) override {
        auto r = readCSV(s);
        if (!r) return r.error();
        if (!changed_) *p_ = *r;
        else p_->insert(p_->end(), r->begin(), r->end());
        changed_ = true;
        return nullptr;
    }
    std::string Type() const override { return "stringSlice"; }

private:
    bool changed_ = false;
};

class StringArrayValue : public TypedValue<std::vector<std::string>> {
public:
    using TypedValue::TypedValue;
    std::string String() const override { return "[" + writeCSV(*p_) + "]"; }
    // Each Set adds its text as one item without CSV splitting, so commas stay inside the item.
    // The first call replaces the default, as in the slice type.
    Error Set(const std::string& s) override {
        if (!changed_) *p_ = {s};
        else p_->push_back(s);
        changed_ = true;
        return nullptr;
    }
    std::string Type() const override { return "stringArray"; }

private:
    bool changed_ = false;
};

// Whether the default text is the zero value, which help text does not show.
bool defaultIsZero(const Flag& f) {
    std::string t = f.Value->Type();
    const std::string& d = f.DefValue;
    if (t == "bool") return d == "false";
    if (t == "duration") return d == "0" || d == "0s";
    if (t == "int" || t == "int64" || t == "float64") return d == "0";
    if (t == "string") return d.empty();
    if (t == "stringSlice" || t == "stringArray") return d == "[]";
    // Unknown types fall back to matching any of the common zero spellings.
    return d.empty() || d == "false" || d == "<nil>" || d == "0" || d == "[]";
}

}  // namespace

// ---- the set ----

void FlagSet::AddFlag(std::shared_ptr<Flag> f) {
    if (formal_.count(f->Name)) Panic(Sprintf("%s flag redefined: %s", name_, f->Name));
    if (f->Shorthand.size() > 1) Panic(Sprintf("%q shorthand is more than one ASCII character", f->Shorthand));
    if (!f->Shorthand.empty()) {
        char c = f->Shorthand[0];
        auto it = shorthands_.find(c);
        if (it != shorthands_.end())
            Panic(Sprintf("unable to redefine '%s' shorthand in %q flagset: it's already used for %q flag",
                          f->Shorthand, name_, it->second->Name));
        shorthands_[c] = f;
    }
    formal_[f->Name] = f;
    order_.push_back(std::move(f));
}

// Shares the other set's Flag objects instead of copying them, so a value set through one set is
// seen through the other. Names already defined here are skipped, not redefined.
void FlagSet::AddFlagSet(const FlagSet& other) {
    for (const auto& f : other.order_)
        if (!formal_.count(f->Name)) AddFlag(f);
}

Flag* FlagSet::VarP(std::shared_ptr<cli::Value> v, const std::string& name, const std::string& shorthand,
                    const std::string& usage) {
    auto f = std::make_shared<Flag>();
    f->Name = name;
    f->Shorthand = shorthand;
    f->Usage = usage;
    // The default text is captured from the value's current state, which is why the macro stores
    // the default into *p before calling here.
    f->DefValue = v->String();
    // Bool flags get an implied "true", so "--rw" alone needs no value and does not consume the
    // next word.
    if (v->Type() == "bool") f->NoOptDefVal = "true";
    f->Value = std::move(v);
    Flag* raw = f.get();
    AddFlag(std::move(f));
    return raw;
}

Flag* FlagSet::Var(std::shared_ptr<cli::Value> v, const std::string& name, const std::string& usage) {
    return VarP(std::move(v), name, "", usage);
}

// Defines four constructors per type. The Var forms write into caller storage. The plain forms
// allocate storage owned by the Value and return a pointer to it, which stays valid while the flag
// lives.
#define VYRNA_CLI_FLAG_DEF(Name, T, Arg, ValueClass)                                                      \
    void FlagSet::Name##VarP(T* p, const std::string& name, const std::string& shorthand, Arg value,      \
                             const std::string& usage) {                                                  \
        *p = value;                                                                                       \
        VarP(std::make_shared<ValueClass>(p), name, shorthand, usage);                                    \
    }                                                                                                     \
    void FlagSet::Name##Var(T* p, const std::string& name, Arg value, const std::string& usage) {         \
        Name##VarP(p, name, "", value, usage);                                                            \
    }                                                                                                     \
    T* FlagSet::Name##P(const std::string& name, const std::string& shorthand, Arg value,                 \
                        const std::string& usage) {                                                       \
        auto own = std::make_shared<T>(value);                                                            \
        auto v = std::make_shared<ValueClass>(own);                                                       \
        T* p = own.get();                                                                                 \
        VarP(v, name, shorthand, usage);                                                                  \
        return p;                                                                                         \
    }                                                                                                     \
    T* FlagSet::Name(const std::string& name, Arg value, const std::string& usage) {                      \
        return Name##P(name, "", value, usage);                                                           \
    }
VYRNA_CLI_FLAG_DEF(Bool, bool, bool, BoolValue)
VYRNA_CLI_FLAG_DEF(String, std::string, const std::string&, StringValue)
VYRNA_CLI_FLAG_DEF(Int, int, int, IntValue)
VYRNA_CLI_FLAG_DEF(Int64, int64_t, int64_t, Int64Value)
VYRNA_CLI_FLAG_DEF(Float64, double, double, Float64Value)
VYRNA_CLI_FLAG_DEF(Duration, std::chrono::nanoseconds, std::chrono::nanoseconds, DurationValue)
VYRNA_CLI_FLAG_DEF(StringSlice, std::vector<std::string>, const std::vector<std::string>&, StringSliceValue)
VYRNA_CLI_FLAG_DEF(StringArray, std::vector<std::string>, const std::vector<std::string>&, StringArrayValue)
#undef VYRNA_CLI_FLAG_DEF

template <class T>
Result<T> FlagSet::getTyped(const std::string& name, const char* type) const {
    // Looks the flag up and checks its type name, then reads the stored value directly when it is
    // one of the built-in TypedValue classes.
    Flag* f = Lookup(name);
    if (!f) return Errorf("flag accessed but not defined: %s", name);
    if (f->Value->Type() != type)
        return Errorf("trying to get %s value of flag of type %s", type, f->Value->Type());
    if (auto* tv = dynamic_cast<TypedValue<T>*>(f->Value.get())) return *tv->ptr();
    // A value type of its own that reports a standard type name: read its text.
    std::string s = f->Value->String();
    if constexpr (std::is_same_v<T, std::string>) {
        return s;
    } else if constexpr (std::is_same_v<T, bool>) {
        return ParseBool(s);
    } else if constexpr (std::is_same_v<T, double>) {
        return ParseFloat(s);
    } else if constexpr (std::is_same_v<T, std::chrono::nanoseconds>) {
        return ParseDuration(s);
    } else if constexpr (std::is_same_v<T, std::vector<std::string>>) {
        // Slice types print as "[a,b]", so the brackets are removed before the CSV text is split.
        if (s.size() >= 2 && s.front() == '[' && s.back() == ']') s = s.substr(1, s.size() - 2);
        return readCSV(s);
    } else {
        // The bit width comes from the target type, so an int getter rejects text outside 32-bit
        // range.
        auto r = ParseInt(s, sizeof(T) * 8);
        if (!r) return r.error();
        return static_cast<T>(*r);
    }
}

Result<bool> FlagSet::GetBool(const std::string& n) const { return getTyped<bool>(n, "bool"); }
Result<std::string> FlagSet::GetString(const std::string& n) const { return getTyped<std::string>(n, "string"); }
Result<int> FlagSet::GetInt(const std::string& n) const { return getTyped<int>(n, "int"); }
Result<int64_t> FlagSet::GetInt64(const std::string& n) const { return getTyped<int64_t>(n, "int64"); }
Result<double> FlagSet::GetFloat64(const std::string& n) const { return getTyped<double>(n, "float64"); }
Result<std::chrono::nanoseconds> FlagSet::GetDuration(const std::string& n) const {
    return getTyped<std::chrono::nanoseconds>(n, "duration");
}
Result<std::vector<std::string>> FlagSet::GetStringSlice(const std::string& n) const {
    return getTyped<std::vector<std::string>>(n, "stringSlice");
}
Result<std::vector<std::string>> FlagSet::GetStringArray(const std::string& n) const {
    return getTyped<std::vector<std::string>>(n, "stringArray");
}

Flag* FlagSet::Lookup(const std::string& name) const {
    auto it = formal_.find(name);
    return it == formal_.end() ? nullptr : it->second.get();
}

std::shared_ptr<Flag> FlagSet::LookupShared(const std::string& name) const {
    auto it = formal_.find(name);
    return it == formal_.end() ? nullptr : it->second;
}

Flag* FlagSet::ShorthandLookup(const std::string& letter) const {
    if (letter.size() != 1) return nullptr;
    auto it = shorthands_.find(letter[0]);
    return it == shorthands_.end() ? nullptr : it->second.get();
}

bool FlagSet::Changed(const std::string& name) const {
    Flag* f = Lookup(name);
    return f && f->Changed;
}

Error FlagSet::Set(const std::string& name, const std::string& value) {
    Flag* f = Lookup(name);
    if (!f) return Errorf("no such flag -%s", name);
    // The shown name is "-e, --edition" when a shorthand exists, else just "--name". It is used
    // only in error text.
    std::string shown = f->Shorthand.empty() ? "--" + f->Name : "-" + f->Shorthand + ", --" + f->Name;
    return setFlag(*f, value, shown);
}

Error FlagSet::MarkHidden(const std::string& name) {
    Flag* f = Lookup(name);
    if (!f) return Errorf("flag %q does not exist", name);
    f->Hidden = true;
    return nullptr;
}

Error FlagSet::setFlag(Flag& f, const std::string& value, const std::string& shownName) {
    // Changed is set only after a successful Set, so a rejected value leaves the flag marked
    // unchanged.
    if (auto err = f.Value->Set(value)) return Errorf("invalid argument %q for %q flag: %v", value, shownName, err);
    f.Changed = true;
    return nullptr;
}

std::vector<std::shared_ptr<Flag>> FlagSet::sorted() const {
    // Returns a copy so callers never reorder order_. With sorting off, flags keep their
    // definition order.
    auto v = order_;
    if (sortFlags_)
        std::stable_sort(v.begin(), v.end(), [](const auto& a, const auto& b) { return a->Name < b->Name; });
    return v;
}

void FlagSet::VisitAll(const std::function<void(Flag&)>& fn) const {
    for (const auto& f : sorted()) fn(*f);
}

void FlagSet::Visit(const std::function<void(Flag&)>& fn) const {
    for (const auto& f : sorted())
        if (f->Changed) fn(*f);
}

bool FlagSet::HasAvailableFlags() const {
    // Checks for any flag that is not hidden, so a set whose only flags are hidden reports none
    // available.
    return std::any_of(order_.begin(), order_.end(), [](const auto& f) { return !f->Hidden; });
}

namespace {
// After an unknown flag, its value word goes too, unless it looks like a flag.
void stripUnknownValue(std::vector<std::string>& rest) {
    if (rest.empty()) return;
    // A following word that starts with '-' is kept, because it is parsed as the next flag.
    if (!rest[0].empty() && rest[0][0] == '-') return;
    rest.erase(rest.begin());
}
}  // namespace

// Handles "--name" and "--name=value", splitting at the first "=". Without "=", a flag with an
// implied value uses it. Any other flag takes the next word, so "--edition e" sets edition to "e".
// "---x" and "--=x" are rejected as bad syntax.
Error FlagSet::parseLong(const std::string& s, std::vector<std::string>& rest) {
    std::string name = s.substr(2);
    if (name.empty() || name[0] == '-' || name[0] == '=') return Errorf("bad flag syntax: %s", s);
    size_t eq = name.find('=');
    bool hasValue = eq != std::string::npos;
    std::string value = hasValue ? name.substr(eq + 1) : "";
    if (hasValue) name = name.substr(0, eq);
    Flag* f = Lookup(name);
    if (!f) {
        // An undefined "help" flag returns the shared help error instead of the unknown-flag
        // error, even when unknown flags are ignored.
        if (name == "help") return ErrHelp();
        if (ignoreUnknown_) {
            if (!hasValue) stripUnknownValue(rest);
            return nullptr;
        }
        return Errorf("unknown flag: --%s", name);
    }
    if (!hasValue) {
        if (!f->NoOptDefVal.empty()) {
            value = f->NoOptDefVal;
        } else if (!rest.empty()) {
            value = rest.front();
            rest.erase(rest.begin());
        } else {
            return Errorf("flag needs an argument: %s", s);
        }
    }
    std::string shown = f->Shorthand.empty() ? "--" + f->Name : "-" + f->Shorthand + ", --" + f->Name;
    return setFlag(*f, value, shown);
}

// Walks a cluster such as "-abc" one letter at a time. A letter's value may come from "=rest", an
// implied value, the rest of the cluster ("-ecommunity"), or the next word ("-e x"). Only flags
// with an implied value let the walk continue to the next letter.
Error FlagSet::parseShort(const std::string& s, std::vector<std::string>& rest) {
    std::string shorts = s.substr(1);
    while (!shorts.empty()) {
        char c = shorts[0];
        std::string letter(1, c);
        auto it = shorthands_.find(c);
        if (it == shorthands_.end()) {
            if (c == 'h') return ErrHelp();
            if (ignoreUnknown_) {
                // An unknown letter followed by "=value" ends the cluster, since the value belongs
                // to that letter.
                if (shorts.size() > 2 && shorts[1] == '=') return nullptr;
                if (shorts.size() == 1) stripUnknownValue(rest);
                shorts = shorts.substr(1);
                continue;
            }
            return Errorf("unknown shorthand flag: '%s' in -%s", letter, shorts);
        }
        Flag& f = *it->second;
        std::string value;
        std::string next = shorts.substr(1);
        if (shorts.size() > 2 && shorts[1] == '=') {
            value = shorts.substr(2);
            next.clear();
        } else if (!f.NoOptDefVal.empty()) {
            value = f.NoOptDefVal;
        } else if (shorts.size() > 1) {
            value = shorts.substr(1);
            next.clear();
        } else if (!rest.empty()) {
            value = rest.front();
            rest.erase(rest.begin());
        } else {
            return Errorf("flag needs an argument: '%s' in -%s", letter, shorts);
        }
        if (auto err = setFlag(f, value, "-" + f.Shorthand + ", --" + f.Name)) return err;
        shorts = next;
    }
    return nullptr;
}

// Resets the positional list and the dash marker, then consumes words from the front. A lone "-"
// or any word without a leading dash is positional. With interspersing off, the first positional
// stops flag parsing and the rest are kept verbatim.
Error FlagSet::Parse(const std::vector<std::string>& argv) {
    parsed_ = true;
    args_.clear();
    argsLenAtDash_ = -1;
    std::vector<std::string> rest = argv;
    while (!rest.empty()) {
        std::string s = rest.front();
        rest.erase(rest.begin());
        if (s.size() < 2 || s[0] != '-') {
            if (!interspersed_) {
                args_.push_back(s);
                args_.insert(args_.end(), rest.begin(), rest.end());
                return nullptr;
            }
            args_.push_back(s);
            continue;
        }
        if (s[1] == '-') {
            // A bare "--" ends flag parsing and records how many positionals came before it. For
            // example, "a -- -x" leaves args a and -x with the marker at 1.
            if (s.size() == 2) {
                argsLenAtDash_ = static_cast<int>(args_.size());
                args_.insert(args_.end(), rest.begin(), rest.end());
                return nullptr;
            }
            if (auto err = parseLong(s, rest)) return err;
        } else {
            if (auto err = parseShort(s, rest)) return err;
        }
    }
    return nullptr;
}

// Builds every line's left part first to find the widest one, then pads each left part to that
// width plus three spaces. Hidden flags are skipped. For example, "  -e, --edition string" is 22
// wide, so "      --wait" gets 22 - 12 + 3 = 13 spaces.
std::string FlagSet::FlagUsages() const {
    struct Line {
        std::string head, tail;
    };
    std::vector<Line> lines;
    size_t maxlen = 0;
    for (const auto& fp : sorted()) {
        const Flag& f = *fp;
        if (f.Hidden) continue;
        std::string head = f.Shorthand.empty() ? "      --" + f.Name : "  -" + f.Shorthand + ", --" + f.Name;
        // A name in back quotes inside the usage names the value; else the type does.
        std::string usage = f.Usage, varname;
        // Given the usage "Read `file` now", the value is named file and the usage becomes "Read
        // file now".
        size_t q1 = usage.find('`');
        size_t q2 = q1 == std::string::npos ? q1 : usage.find('`', q1 + 1);
        if (q2 != std::string::npos) {
            varname = usage.substr(q1 + 1, q2 - q1 - 1);
            usage = usage.substr(0, q1) + varname + usage.substr(q2 + 1);
        } else {
            varname = f.Value->Type();
            if (varname == "bool") varname = "";
            else if (varname == "float64") varname = "float";
            else if (varname == "int64") varname = "int";
            else if (varname == "stringSlice") varname = "strings";
        }
        if (!varname.empty()) head += " " + varname;
        if (!f.NoOptDefVal.empty()) {
            std::string t = f.Value->Type();
            if (t == "string") head += "[=\"" + f.NoOptDefVal + "\"]";
            else if (t == "bool") {
                // The implied "true" of a bool flag is not shown. Any other implied value is shown
                // as [=value].
                if (f.NoOptDefVal != "true") head += "[=" + f.NoOptDefVal + "]";
            } else head += "[=" + f.NoOptDefVal + "]";
        }
        maxlen = std::max(maxlen, head.size());
        if (!defaultIsZero(f)) {
            if (f.Value->Type() == "string") usage += " (default " + Quote(f.DefValue) + ")";
            else usage += " (default " + f.DefValue + ")";
        }
        lines.push_back({head, usage});
    }
    std::string out;
    for (const auto& l : lines) {
        std::string indent(maxlen + 3, ' ');
        std::string tail;
        for (char c : l.tail) {
            tail += c;
            // Continuation lines of a multi-line usage are indented to line up under the first
            // line's text.
            if (c == '\n') tail += indent;
        }
        out += l.head + std::string(maxlen - l.head.size() + 3, ' ') + tail + "\n";
    }
    return out;
}

}  // namespace platform::cli
