/*
 * Edits JSON text at a dotted path while leaving every other byte unchanged, so the layout and
 * member order survive. Set, SetString and Delete first check the whole text with
 * nlohmann::json::accept. A Scanner then finds byte offsets of members without parsing numbers or
 * rebuilding the value. Edits are splices into the text: a value span replaced, a member inserted
 * in the style of its neighbours, or a member span erased. Path segments are split on '.', and a
 * backslash makes the next character literal.
 */
#include "platform/jsonpath/jsonpath.h"

#include <nlohmann/json.hpp>

#include "platform/base/format.h"

namespace platform::jsonpath {

namespace {

bool isWs(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// Positions inside text that nlohmann has already accepted as valid JSON.
struct Scanner {
    std::string_view s;

    // Skips the four JSON whitespace bytes and returns the first other index, or the size of the
    // text.
    size_t skipWs(size_t i) const {
        while (i < s.size() && isWs(s[i])) i++;
        return i;
    }
    // End of the string starting at the quote at i.
    size_t stringEnd(size_t i) const {
        for (i++; i < s.size(); i++) {
            if (s[i] == '\\') i++;
            else if (s[i] == '"') return i + 1;
        }
        return s.size();
    }
    // End of the value starting at i.
    size_t valueEnd(size_t i) const {
        if (s[i] == '"') return stringEnd(i);
        if (s[i] == '{' || s[i] == '[') {
            int depth = 0;
            // Strings are jumped over whole, so brackets inside them do not change the depth.
            for (; i < s.size(); i++) {
                char c = s[i];
                if (c == '"') {
                    i = stringEnd(i) - 1;
                } else if (c == '{' || c == '[') {
                    depth++;
                } else if (c == '}' || c == ']') {
                    if (--depth == 0) return i + 1;
                }
            }
            return s.size();
        }
        while (i < s.size() && !isWs(s[i]) && s[i] != ',' && s[i] != '}' && s[i] != ']') i++;
        return i;
    }
};

struct Member {
    std::string name;
    // keyStart is the key's opening quote, and valueStart/valueEnd bound the value as a half-open
    // range.
    size_t keyStart, valueStart, valueEnd;
};

struct Object {
    size_t open, close;  // positions of '{' and '}'
    std::vector<Member> members;
};

// Expects open to be the index of a '{' in accepted text. It reads each key, its value span and an
// optional comma until the matching '}'.
Object scanObject(const Scanner& sc, size_t open) {
    Object o{open, 0, {}};
    size_t i = sc.skipWs(open + 1);
    while (sc.s[i] != '}') {
        Member m;
        m.keyStart = i;
        size_t keyEnd = sc.stringEnd(i);
        m.name = nlohmann::json::parse(sc.s.substr(i, keyEnd - i)).get<std::string>();
        i = sc.skipWs(keyEnd);
        // The colon is the byte right after the whitespace that follows the key.
        i = sc.skipWs(i + 1);  // the colon
        m.valueStart = i;
        m.valueEnd = sc.valueEnd(i);
        o.members.push_back(std::move(m));
        i = sc.skipWs(o.members.back().valueEnd);
        if (sc.s[i] == ',') i = sc.skipWs(i + 1);
    }
    o.close = i;
    return o;
}

// With duplicate names the last one is returned, so Set edits the last occurrence.
const Member* lastNamed(const Object& o, const std::string& name) {
    const Member* found = nullptr;
    for (const auto& m : o.members)
        if (m.name == name) found = &m;
    return found;
}

Result<std::string> memberText(const std::string& name, const std::string& value, bool spaced) {
    auto key = EncodeString(name);
    if (!key.ok()) return key.error();
    // The key is quoted through EncodeString, and spaced picks ": " or ":" to match the member it
    // follows.
    return *key + (spaced ? ": " : ":") + value;
}

// Adds `"name": value` at the end of the object, in the layout of the member before it.
Result<std::string> appendMember(std::string_view text, const Scanner& sc, const Object& o, const std::string& name,
                                 const std::string& value) {
    std::string out(text);
    // An empty object takes the member right after '{' in compact form, so "{}" becomes {"a":1}.
    if (o.members.empty()) {
        auto m = memberText(name, value, false);
        if (!m.ok()) return m;
        out.insert(o.open + 1, *m);
        return out;
    }
    const Member& last = o.members.back();
    // The whitespace before the last member's key: a line end and an indent when the object is laid out.
    size_t wsStart = last.keyStart;
    while (wsStart > 0 && isWs(sc.s[wsStart - 1])) wsStart--;
    std::string lead(sc.s.substr(wsStart, last.keyStart - wsStart));
    // A line break in that whitespace means one member per line. The new member then reuses the
    // last line's indent, taken from the final '\n'.
    bool laidOut = lead.find('\n') != std::string::npos;
    bool spaced = sc.s.substr(last.keyStart, last.valueStart - last.keyStart).find(": ") != std::string_view::npos;
    auto m = memberText(name, value, spaced);
    if (!m.ok()) return m;
    // Without line breaks, the whitespace before the last key is reused, and a spaced object with
    // none gets one space. So {"a": 1} becomes {"a": 1, "b": 2}.
    std::string sep = laidOut ? lead.substr(lead.rfind('\n')) : (lead.empty() && spaced ? " " : lead);
    std::string add = "," + sep + *m;
    // The comma and the new member go directly after the last value, before any whitespace that
    // precedes '}'.
    out.insert(last.valueEnd, add);
    return out;
}

Error badJSON() { return NewError("jsonpath: invalid json"); }

Error notObject(const std::vector<std::string>& names, size_t upto) {
    std::string p;
    // Names the path up to and including segment upto, each segment escaped again so it can be
    // read back as a path.
    for (size_t k = 0; k <= upto; k++) p += (k ? "." : "") + EscapeName(names[k]);
    return Errorf("jsonpath: %q is not an object", p);
}

// The root object's position, or an error when the text is no JSON object.
Result<size_t> rootObject(const Scanner& sc) {
    size_t i = sc.skipWs(0);
    if (i >= sc.s.size() || sc.s[i] != '{') return NewError("jsonpath: the document is not an object");
    return i;
}

}  // namespace

std::vector<std::string> SplitPath(std::string_view path) {
    // Starts with one empty segment, so an empty or dot-free path gives a single name, and "a..b"
    // gives an empty middle name.
    std::vector<std::string> out(1);
    for (size_t i = 0; i < path.size(); i++) {
        // "a\.b.c" splits into "a.b" and "c". A backslash at the very end has nothing to escape
        // and stays as a literal character.
        if (path[i] == '\\' && i + 1 < path.size()) {
            out.back() += path[++i];
        } else if (path[i] == '.') {
            out.emplace_back();
        } else {
            out.back() += path[i];
        }
    }
    return out;
}

std::string EscapeName(std::string_view name) {
    std::string out;
    for (char c : name) {
        if (c == '.' || c == '\\') out += '\\';
        out += c;
    }
    return out;
}

Result<std::string> EncodeString(std::string_view s) {
    try {
        // nlohmann's dump throws on invalid UTF-8, and that exception becomes an error value here.
        return nlohmann::json(std::string(s)).dump();
    } catch (const nlohmann::json::exception& e) {
        return Errorf("jsonpath: %s", e.what());
    }
}

Result<std::string> Set(std::string_view json, std::string_view path, std::string_view rawValue) {
    if (path.empty()) return NewError("jsonpath: empty path");
    // The value must itself be complete JSON, because it is spliced into the document as raw text.
    if (!nlohmann::json::accept(rawValue)) return NewError("jsonpath: invalid value");
    std::string value(rawValue);
    std::string doc(json);
    bool blank = true;
    for (char c : doc) blank = blank && isWs(c);
    // A blank document is treated as an empty object, so setting into "" creates the member.
    if (blank) doc = "{}";
    if (!nlohmann::json::accept(doc)) return badJSON();

    const auto names = SplitPath(path);
    Scanner sc{doc};
    auto root = rootObject(sc);
    if (!root.ok()) return root.error();
    size_t pos = *root;
    for (size_t k = 0; k < names.size(); k++) {
        Object o = scanObject(sc, pos);
        const Member* m = lastNamed(o, names[k]);
        if (k + 1 == names.size()) {
            if (!m) return appendMember(doc, sc, o, names[k], value);
            std::string out = doc;
            // An existing value is replaced in place, and the bytes around it stay untouched.
            out.replace(m->valueStart, m->valueEnd - m->valueStart, value);
            return out;
        }
        if (!m) {
            // The rest of the path becomes nested objects around the value.
            std::string nested = value;
            // Wraps from the innermost segment outward. For a.b.c = 1 with a missing, this builds
            // {"c":1}, then {"b":{"c":1}}, which is appended under "a".
            for (size_t j = names.size() - 1; j > k; j--) {
                auto mt = memberText(names[j], nested, false);
                if (!mt.ok()) return mt;
                nested = "{" + *mt + "}";
            }
            return appendMember(doc, sc, o, names[k], nested);
        }
        // A path that runs through a member which is not an object is refused, naming the path up
        // to that member.
        if (doc[m->valueStart] != '{') return notObject(names, k);
        pos = m->valueStart;
    }
    // Never reached, because SplitPath always yields at least one name and the last one always
    // returns.
    return doc;  // not reached
}

Result<std::string> SetString(std::string_view json, std::string_view path, std::string_view value) {
    auto enc = EncodeString(value);
    if (!enc.ok()) return enc;
    return Set(json, path, *enc);
}

Result<std::string> Delete(std::string_view json, std::string_view path) {
    if (path.empty()) return NewError("jsonpath: empty path");
    std::string doc(json);
    bool blank = true;
    for (char c : doc) blank = blank && isWs(c);
    // Nothing to delete in a blank document, so it comes back as is.
    if (blank) return doc;
    if (!nlohmann::json::accept(doc)) return badJSON();

    const auto names = SplitPath(path);
    // Every member of that name goes, so that no reader finds a duplicate left behind.
    for (;;) {
        // Each pass rescans from the top, because erasing shifts every later offset. Passes go on
        // until no member with the last name is left.
        Scanner sc{doc};
        auto root = rootObject(sc);
        if (!root.ok()) return root.error();
        size_t pos = *root;
        const Member* m = nullptr;
        Object o{};
        for (size_t k = 0; k < names.size(); k++) {
            o = scanObject(sc, pos);
            m = lastNamed(o, names[k]);
            // A missing member, or a non-object on the path, ends the loop and returns the
            // document as it is, without an error.
            if (!m) return doc;
            if (k + 1 == names.size()) break;
            if (doc[m->valueStart] != '{') return doc;
            pos = m->valueStart;
        }
        size_t idx = static_cast<size_t>(m - o.members.data());
        size_t from, to;
        // A member with a next one is cut from its key to the next key, which takes its comma and
        // whitespace with it.
        if (idx + 1 < o.members.size()) {
            from = m->keyStart;
            to = o.members[idx + 1].keyStart;
        } else if (idx > 0) {
            // The last member is cut from the end of the previous value, removing the comma before
            // it. {"a":1,"b":2} without b becomes {"a":1}.
            from = o.members[idx - 1].valueEnd;
            to = m->valueEnd;
        } else {
            // A sole member is cut from just after '{'. Any whitespace before '}' is kept.
            from = o.open + 1;
            to = m->valueEnd;
        }
        doc.erase(from, to - from);
    }
}

}  // namespace platform::jsonpath
