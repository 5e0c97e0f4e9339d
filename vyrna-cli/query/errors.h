// Turns driver and server failures into the program's error categories, with a next step where a
// user can act on one.
#pragma once

#include "platform/base/error.h"

namespace vyrnacli::query {

// Gives nothing for nothing, the input unchanged when it already carries a CLIError, otherwise a
// CLIError (usage, validation or upstream) wrapping the input.
platform::Error categorizeVornError(const platform::Error& err);

}  // namespace vyrnacli::query
