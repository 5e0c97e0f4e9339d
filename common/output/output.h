// The output layer through which commands print results: json (tab-indented), table, or toon.
#pragma once

#include <functional>
#include <iosfwd>
#include <string>
#include <string_view>
#include <vector>

#include "common/agent/agent.h"
#include "platform/json/fwd.h"
#include "platform/term/term.h"

namespace platform::json {
class Writer;
}
namespace platform::cli {
class Command;
}
namespace common::clicfg {
class Config;
}

namespace common::output {

// A printable result: rows for the table, and a JSON form for json and toon.
class ResponseData {
public:
    virtual ~ResponseData() = default;
    // The rows: a JSON array of objects from column name to value.
    virtual platform::json::Value AsArray() const = 0;
    // The JSON form, fields in their declared order. A failing form throws platform::Fault.
    virtual void WriteJSON(platform::json::Writer& w) const = 0;
};

// Whether standard output is a terminal. Replaceable.
inline std::function<bool()> StdoutIsTerminal = [] { return platform::term::IsTerminal(1); };
// Whether an agent harness runs the program. Replaceable.
inline std::function<bool()> IsAgent = [] { return common::agent::Detect(); };

// The effective format, "json", "table" or "toon", from the value of the format setting.
std::string ResolveOutput(std::string_view formatSetting);

// Prints one result; fields are the table's column paths ("a:b" names key b in the map under a).
void PrintBodyMap(std::ostream& out, std::string_view formatSetting, const ResponseData& values,
                  const std::vector<std::string>& fields);
// Prints a list of results; fields holds one list of column paths per item (at least as many as items).
void PrintBodyMaps(std::ostream& out, std::string_view formatSetting, const std::vector<const ResponseData*>& items,
                   const std::vector<std::vector<std::string>>& fields);
// Prints the raw bytes of a JSON response body as faithfully as the format allows.
void PrintPassthrough(std::ostream& out, std::string_view formatSetting, std::string_view body);

// The same, on the command's output stream with the configuration's format setting.
std::string ResolveOutput(const platform::cli::Command& cmd, const clicfg::Config& cfg);
void PrintBodyMap(const platform::cli::Command& cmd, const clicfg::Config& cfg, const ResponseData& values,
                  const std::vector<std::string>& fields);
void PrintBodyMaps(const platform::cli::Command& cmd, const clicfg::Config& cfg,
                   const std::vector<const ResponseData*>& items, const std::vector<std::vector<std::string>>& fields);
void PrintPassthrough(const platform::cli::Command& cmd, const clicfg::Config& cfg, std::string_view body);

// Replaces each control character (below 32 but tab, newline, carriage return; and 127) by "?".
// Returns the text unchanged when there is nothing to replace (move a text in to avoid the copy).
std::string StripControl(std::string s);
// A new value with fn applied to every key and every string.
platform::json::Value WalkStrings(const platform::json::Value& v, const std::function<std::string(std::string)>& fn);

}  // namespace common::output
