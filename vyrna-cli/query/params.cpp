/*
 * Turns raw --param strings into statement parameters. Each string is split at its first "=", and
 * its key at its first ":". The value is then either decoded from one JSON value into a database
 * value or, with the embed modifier, queued as raw text for an embedding provider. Decoding falls
 * back to the plain text when the input is not exactly one JSON value, nests too deeply, or holds
 * a non-finite number.
 */
#include "vyrna-cli/query/params.h"

#include <cmath>
#include <cstdint>
#include <limits>
#include <nlohmann/json.hpp>
#include <optional>

#include "common/clierr/clierr.h"
#include "vyrna-cli/query/statements.h"

namespace vyrnacli::query {
namespace {

using vyrna::dbtype::Value;

// Deeper documents are kept as text rather than converted with unbounded recursion.
constexpr int kMaxDepth = 512;

std::optional<Value> fromJSON(const nlohmann::json& j, int depth) {
    // A failure here or in any nested member propagates up as nullopt, so decodeValue keeps the
    // whole input as text.
    if (depth > kMaxDepth) return std::nullopt;
    switch (j.type()) {
        case nlohmann::json::value_t::null:
            return Value();
        case nlohmann::json::value_t::boolean:
            return Value(j.get<bool>());
        case nlohmann::json::value_t::number_integer:
            return Value(j.get<int64_t>());
        case nlohmann::json::value_t::number_unsigned: {
            auto u = j.get<uint64_t>();
            // Non-negative integers arrive as unsigned. Those up to 9223372036854775807 become
            // signed integers; 9223372036854775808 and above become floats.
            if (u <= static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) return Value(static_cast<int64_t>(u));
            return Value(static_cast<double>(u));
        }
        case nlohmann::json::value_t::number_float: {
            // A number beyond the float range is no usable value: the text is kept instead.
            auto f = j.get<double>();
            if (!std::isfinite(f)) return std::nullopt;
            return Value(f);
        }
        case nlohmann::json::value_t::string:
            return Value(j.get<std::string>());
        case nlohmann::json::value_t::array: {
            vyrna::dbtype::List l;
            l.reserve(j.size());
            for (const auto& m : j) {
                auto v = fromJSON(m, depth + 1);
                // One unconvertible element fails the whole list, not just that element.
                if (!v) return std::nullopt;
                l.push_back(std::move(*v));
            }
            return Value(std::move(l));
        }
        case nlohmann::json::value_t::object: {
            std::vector<vyrna::dbtype::Map::Entry> entries;
            entries.reserve(j.size());
            for (const auto& [k, m] : j.items()) {
                auto v = fromJSON(m, depth + 1);
                if (!v) return std::nullopt;
                entries.emplace_back(k, std::move(*v));
            }
            return Value(vyrna::dbtype::Map::FromEntries(std::move(entries)));
        }
        // Other JSON kinds, such as binary or discarded values, have no database form.
        default:
            return std::nullopt;
    }
}

}  // namespace

KeyModifier splitKeyModifier(std::string_view key) {
    auto colon = key.find(':');
    if (colon == std::string_view::npos) return {std::string(key), "", false};
    return {std::string(key.substr(0, colon)), std::string(key.substr(colon + 1)), true};
}

Value decodeValue(std::string_view text) {
    // With exceptions off, a syntax error yields a discarded value. Surrounding white space is
    // accepted but trailing content is not, so " -12 " decodes to -12 while "5 6", "007" and ""
    // stay text.
    auto j = nlohmann::json::parse(text.begin(), text.end(), nullptr, /*allow_exceptions=*/false);
    if (j.is_discarded()) return Value(std::string(text));
    auto v = fromJSON(j, 0);
    if (!v) return Value(std::string(text));
    return std::move(*v);
}

bool looksLikeJSONArray(std::string_view text) {
    auto t = trimSpace(text);
    return !t.empty() && t.front() == '[' && nlohmann::json::accept(t.begin(), t.end());
}

platform::Result<Params> parseParams(const std::vector<std::string>& raw) {
    Params out;
    for (const auto& r : raw) {
        // The first "=" ends the key, so "a=b=c" sets a to the text "b=c".
        auto eq = r.find('=');
        if (eq == std::string::npos)
            return common::clierr::NewUsageError("invalid --param %q: expected key=value", r).err();
        std::string_view value = std::string_view(r).substr(eq + 1);
        auto km = splitKeyModifier(std::string_view(r).substr(0, eq));
        // This is checked before the modifier, so ":embed=x" is reported as an empty key.
        if (km.Name.empty()) return common::clierr::NewUsageError("invalid --param %q: empty key", r).err();
        if (km.HasModifier) {
            // The comparison is exact: "Embed" is rejected, and so is the empty modifier left by a
            // trailing ":".
            if (km.Modifier != "embed")
                return common::clierr::NewUsageError("invalid --param %q: unknown modifier %q", r, km.Modifier).err();
            // An embed value that parses as a JSON list is refused. Any other text, even "[not
            // json", is kept verbatim with its blanks.
            if (looksLikeJSONArray(value))
                return common::clierr::NewUsageError("--param %q: :embed expects text, got JSON array", r).err();
            out.Embeds.push_back({km.Name, std::string(value)});
            continue;
        }
        // Embed parameters never reach Values. A repeated plain name is set again, and the tests
        // expect the last value to remain.
        out.Values.Set(km.Name, decodeValue(value));
    }
    return out;
}

}  // namespace vyrnacli::query
