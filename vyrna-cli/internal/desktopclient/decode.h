// JSON decoding helpers shared by the package's .cpp files (pulls in nlohmann/json.hpp).
#pragma once

#include <nlohmann/json.hpp>

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "platform/base/error.h"
#include "platform/base/format.h"
#include "platform/json/json.h"

namespace vyrnacli::internal::desktopclient::decode {

using platform::Error;
using Value = platform::json::Value;

// Names the JSON kind for Mismatch messages. Anything that is not one of the five listed kinds is
// reported as "null".
inline const char* TypeName(const Value& v) {
    if (v.is_string()) return "string";
    if (v.is_boolean()) return "bool";
    if (v.is_number()) return "number";
    if (v.is_array()) return "array";
    if (v.is_object()) return "object";
    return "null";
}

// Example: a number under "name" decoded as a string gives "cannot decode number into field name
// of type string".
inline Error Mismatch(const Value& v, const char* key, const char* want) {
    return platform::Errorf("cannot decode %s into field %s of type %s", TypeName(v), key, want);
}

// A record's fields: a missing or null key leaves the field as it is; a value of the wrong type fails.
class Object {
public:
    // Holds a reference, so the Value must outlive this Object.
    explicit Object(const Value& v) : v_(v) {}
    // A missing or null key returns no error and leaves *out unchanged, so defaults set beforehand
    // survive.
    Error Str(const char* key, std::string* out) {
        if (const Value* f = field(key)) {
            if (!f->is_string()) return Mismatch(*f, key, "string");
            *out = f->get<std::string>();
        }
        return Error();
    }
    Error Bool(const char* key, bool* out) {
        if (const Value* f = field(key)) {
            if (!f->is_boolean()) return Mismatch(*f, key, "bool");
            *out = f->get<bool>();
        }
        return Error();
    }
    // The target is cleared only when an array is present. Each element must be a string, and the
    // error names the field key rather than the index.
    Error Strs(const char* key, std::vector<std::string>* out) {
        if (const Value* f = field(key)) {
            if (!f->is_array()) return Mismatch(*f, key, "[]string");
            out->clear();
            for (const auto& item : *f) {
                if (!item.is_string()) return Mismatch(item, key, "string");
                out->push_back(item.get<std::string>());
            }
        }
        return Error();
    }
    // Copies the object into a new shared Value, so the result does not depend on v_ afterwards.
    Error Map(const char* key, std::shared_ptr<const Value>* out) {
        if (const Value* f = field(key)) {
            if (!f->is_object()) return Mismatch(*f, key, "map");
            *out = std::make_shared<const Value>(*f);
        }
        return Error();
    }
    // Uses contains rather than field, so a key present with a null value is still marshaled into
    // *out. This method never returns an error.
    Error Any(const char* key, std::optional<std::string>* out) {
        if (v_.is_object() && v_.contains(key)) *out = platform::json::Marshal(v_.at(key));
        return Error();
    }
    // Follows the same rule as the typed getters: nullptr when the key is missing, null, or v_ is
    // not an object.
    const Value* Raw(const char* key) const { return field(key); }

private:
    const Value* field(const char* key) const {
        if (!v_.is_object()) return nullptr;
        auto it = v_.find(key);
        if (it == v_.end() || it->is_null()) return nullptr;
        return &*it;
    }
    const Value& v_;
};

// Parses the body and decodes it with fn(Object&, T*); a null body gives the zero record.
template <class T, class Fn>
platform::Result<T> One(const std::string& body, Fn fn) {
    // Parse errors are returned as they are.
    auto v = platform::json::Parse(body);
    if (!v.ok()) return v.error();
    T out{};
    // A body that is JSON null gives a value-initialized T without calling fn.
    if (v->is_null()) return out;
    if (!v->is_object()) return Mismatch(*v, "(top)", "object");
    Object o(*v);
    // The first error fn returns stops decoding and is returned in place of the record.
    if (Error e = fn(o, &out)) return e;
    return out;
}

// Decodes a JSON array into one T per element with fn. Null elements become value-initialized
// records in their positions, so the result's length equals the array's length.
template <class T, class Fn>
platform::Result<std::vector<T>> List(const std::string& body, Fn fn) {
    auto v = platform::json::Parse(body);
    if (!v.ok()) return v.error();
    std::vector<T> out;
    // A JSON null body gives an empty list, not an error.
    if (v->is_null()) return out;
    if (!v->is_array()) return Mismatch(*v, "(top)", "array");
    for (const auto& item : *v) {
        T rec{};
        // Elements must be objects or null. Any other kind fails the whole list.
        if (!item.is_null()) {
            if (!item.is_object()) return Mismatch(item, "(item)", "object");
            Object o(item);
            if (Error e = fn(o, &rec)) return e;
        }
        out.push_back(std::move(rec));
    }
    return out;
}

}  // namespace vyrnacli::internal::desktopclient::decode
