/*
 * Decides whether debug traces are on, with an explicitly set --debug taking priority over
 * VYRNA_DEBUG. It also cleans trace text by masking secrets first, then replacing control
 * characters.
 */
#include "common/debug/debug.h"

#include <cstdlib>

#include "common/output/output.h"
#include "common/redact/redact.h"
#include "platform/cli/command.h"

namespace common::debug {

bool Resolve(platform::cli::Command& cmd) {
    if (auto* f = cmd.Flag("debug"); f && f->Changed) return f->Value->String() == "true";
    const char* env = std::getenv("VYRNA_DEBUG");
    return env && std::string_view(env) == "1";
}

std::string Scrub(std::string_view text) { return output::StripControl(redact::RedactText(text)); }

}  // namespace common::debug
