// The debug switch of the command groups, and the filter every debug trace passes through.
#pragma once

#include <string>
#include <string_view>

namespace platform::cli {
class Command;
}

namespace common::debug {

// --debug when given on the command line (exactly "true" turns traces on), else VYRNA_DEBUG == "1".
bool Resolve(platform::cli::Command& cmd);

// A trace line made safe for standard error: secrets masked, then control characters replaced.
std::string Scrub(std::string_view text);

}  // namespace common::debug
