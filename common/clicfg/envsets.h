// The credential environment sets: which variables must come together, and the check that
// refuses a set given only in part.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "platform/base/error.h"

namespace common::clicfg {

struct EnvCredentialSpec {
    std::string Sentinel;
    std::vector<std::vector<std::string>> RequiredGroups;
    std::vector<std::string> OptionalVars;
};

extern const EnvCredentialSpec NimbEnvSpec;
extern const EnvCredentialSpec DBMSEnvSpec;
extern const EnvCredentialSpec EmbedEnvSpec;
const std::vector<const EnvCredentialSpec*>& allEnvSpecs();

// A variable's value, empty when unset.
using EnvLookup = std::function<std::string(const std::string&)>;

// Refuses a required group of which some names are given in present while others are empty in absent.
platform::Error ValidateEnvCredentialSetSourced(const EnvCredentialSpec& envSet, const EnvLookup& present,
                                                const EnvLookup& absent);
// The same over the process environment.
platform::Error ValidateEnvCredentialSet(const EnvCredentialSpec& envSet);
// Whether the process environment holds the sentinel of any set, whatever accept-env-vars says.
bool HasAnyCredentialEnvVar();

}  // namespace common::clicfg
