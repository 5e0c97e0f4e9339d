// Terminal tests and no-echo reading of secrets.
#pragma once

#include <string>

#include "platform/base/error.h"

namespace platform::term {

// Whether fd refers to a terminal.
bool IsTerminal(int fd);

// Reads one line from the terminal fd with echo off and gives it without its line end; echo is
// restored before returning. End of input before a line end gives what was typed so far; end of
// input with nothing typed is an error ("EOF"), as is a read failure.
Result<std::string> ReadPassword(int fd);

}  // namespace platform::term
