// TOON (Token-Oriented Object Notation) encoder with the program's fixed choices: two blanks per level,
// "," as delimiter, "#" length markers, numbers in plain decimal, no newline after the last line.
// Generic values come out with keys in ascending byte order; ordered values in insertion order.
#pragma once

#include <string>

#include "platform/base/error.h"
#include "platform/json/fwd.h"

namespace platform::toon {

// Fails only for values nested deeper than kMaxDepth.
Result<std::string> Encode(const json::Value& v);
Result<std::string> Encode(const json::Ordered& v);

inline constexpr int kMaxDepth = 1000;

}  // namespace platform::toon
