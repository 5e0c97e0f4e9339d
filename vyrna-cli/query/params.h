// Statement parameters from --param: name=value, JSON values decoded, name:embed=text queued for
// an embedding provider.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "driver/dbtype/value.h"
#include "platform/base/error.h"

namespace vyrnacli::query {

// One parameter whose value an embedding provider computes from Text.
struct EmbedJob {
    std::string Name;
    std::string Text;
    bool operator==(const EmbedJob&) const = default;
};

struct Params {
    vyrna::dbtype::Map Values;  // always present, empty without --param
    std::vector<EmbedJob> Embeds;
};

// The --param values in the order given; the first bad one fails with a usage error.
platform::Result<Params> parseParams(const std::vector<std::string>& raw);

struct KeyModifier {
    std::string Name;
    std::string Modifier;
    bool HasModifier = false;
};

// Splits a key part at its first ":" into name and modifier.
KeyModifier splitKeyModifier(std::string_view key);

// The text as one JSON value, or the text itself when it is not exactly one. Integers written
// without fraction or exponent that fit in 64 signed bits stay integers; other numbers are floats.
vyrna::dbtype::Value decodeValue(std::string_view text);

// Whether the text, white space trimmed, starts with "[" and is a JSON list.
bool looksLikeJSONArray(std::string_view text);

}  // namespace vyrnacli::query
