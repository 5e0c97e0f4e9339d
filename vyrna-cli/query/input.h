// The statement text of `query` and `:embed`: the positional argument, or piped standard input.
#pragma once

#include <functional>
#include <iosfwd>
#include <string>
#include <string_view>
#include <vector>

#include "platform/base/error.h"

namespace platform::cli {
class Command;
}

namespace vyrnacli::query {

// The reader of piped input, looked up at each call: by default the command's standard input.
std::istream& defaultStdinReader(platform::cli::Command& cmd);
inline std::function<std::istream&(platform::cli::Command&)> stdinReader = defaultStdinReader;

// The text, white space trimmed; label names it in messages ("Korvex", "text").
platform::Result<std::string> readPositionalOrStdin(platform::cli::Command& cmd, const std::vector<std::string>& args,
                                                    std::string_view label);

}  // namespace vyrnacli::query
