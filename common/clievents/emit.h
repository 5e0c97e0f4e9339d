// Classifies a command line into one usage event and hands it to the service.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "common/agent/agent.h"
#include "common/clievents/service.h"

namespace common::clievents {

// Who ran the program; replaceable by tests.
inline std::function<std::string()> invokerFn = common::agent::Invoker;

// Files one event for `args` (without the program's name): "HELP", "QUERY", "SKILL", "NIMB",
// "STARTUP" or "COMMAND", with the redacted command line where one is recorded.
void Emit(Service& events, const std::vector<std::string>& args, bool success);

// Whether the text names a cloud database host ("databases." or "instances." and the cloud
// database domain, ending at a word boundary).
bool IsNimbURI(std::string_view uri);

}  // namespace common::clievents
