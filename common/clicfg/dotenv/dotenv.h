// The reader of `.env` files: name=value lines with quotes, escapes, comments, "export" and $NAME
// expansion.
#pragma once

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>

namespace common::clicfg::dotenv {

// Reads one process environment variable; nullopt when it is not set (set but empty is "").
inline std::function<std::optional<std::string>(const std::string&)> lookupEnv = [](const std::string& name)
    -> std::optional<std::string> {
    const char* v = std::getenv(name.c_str());
    if (!v) return std::nullopt;
    return std::string(v);
};

struct Parsed {
    std::map<std::string, std::string> values;
    // Whether the whole text was read; false when a malformed line, an unclosed quote or an
    // over-long line ended the reading early (the entries before it are kept).
    bool complete = true;
};

// Reads the text of a `.env` file (UTF-8 with or without a byte-order mark, or UTF-16 with one).
// Never fails: a line that breaks the dialect ends the reading.
Parsed Parse(std::string_view content);
// The same, but a line that breaks the dialect is skipped and the lines after it are still read
// (complete then reads false).
Parsed ParseLenient(std::string_view content);

// UTF-16 text after its byte-order mark, as UTF-8; the input unchanged when it has no such mark
// (a UTF-8 byte-order mark is dropped).
std::string DecodeText(std::string_view content);

}  // namespace common::clicfg::dotenv
