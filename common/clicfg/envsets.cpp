/*
 * Defines the credential variable sets and checks that each required group is given either whole
 * or not at all. A set's Sentinel marks that the set is in use, and OptionalVars are never checked
 * here. Validation takes two lookups, so the names one source provided can be checked against the
 * values present after another. The plain variant uses the process environment for both lookups.
 */
#include "common/clicfg/envsets.h"

#include "common/clicfg/settings.h"
#include "common/clierr/clierr.h"

namespace common::clicfg {

const EnvCredentialSpec NimbEnvSpec = {"VYRNA_NIMB_CLIENT_ID", {{"VYRNA_NIMB_CLIENT_ID", "VYRNA_NIMB_CLIENT_SECRET"}}, {}};
const EnvCredentialSpec DBMSEnvSpec = {
    "VYRNA_URI", {{"VYRNA_URI", "VYRNA_USERNAME", "VYRNA_PASSWORD"}}, {"VYRNA_DATABASE"}};
// This set has no required groups, so validation always passes for it. Its sentinel still counts
// for HasAnyCredentialEnvVar.
const EnvCredentialSpec EmbedEnvSpec = {
    "VYRNA_EMBED_PROVIDER",
    {},
    {"VYRNA_EMBED_MODEL", "VYRNA_EMBED_BASE_URL", "VYRNA_EMBED_DIMENSIONS", "VYRNA_EMBED_API_KEY", "OPENAI_API_KEY",
     "HF_TOKEN", "GEMINI_API_KEY", "GOOGLE_API_KEY"}};

const std::vector<const EnvCredentialSpec*>& allEnvSpecs() {
    // Built once, on the first call, from the addresses of the namespace constants.
    static const std::vector<const EnvCredentialSpec*> all = {&NimbEnvSpec, &DBMSEnvSpec, &EmbedEnvSpec};
    return all;
}

namespace {

std::string join(const std::vector<std::string>& l) {
    std::string out;
    // Joins the names with ", "; an empty list gives an empty string.
    for (size_t i = 0; i < l.size(); i++) out += (i ? ", " : "") + l[i];
    return out;
}

// Reads through the replaceable lookupEnv, so an unset variable and an empty one both give "".
std::string processEnv(const std::string& name) { return lookupEnv(name).value_or(""); }

}  // namespace

platform::Error ValidateEnvCredentialSetSourced(const EnvCredentialSpec& envSet, const EnvLookup& present,
                                                const EnvLookup& absent) {
    for (const auto& group : envSet.RequiredGroups) {
        std::vector<std::string> given, missing;
        for (const auto& name : group) {
            // A name is given when it is non-empty in present, and missing when it is empty in
            // absent. For example, if URI and USERNAME come from the environment and PASSWORD
            // comes from a flag, given has two names and missing has none, so there is no error.
            if (!present(name).empty()) given.push_back(name);
            if (absent(name).empty()) missing.push_back(name);
        }
        // Only the first incomplete group is reported.
        if (!given.empty() && !missing.empty())
            return clierr::NewUsageError(
                "incomplete credential environment: %s must be set when %s %s provided (missing: %s)", join(group),
                join(given), given.size() == 1 ? "is" : "are", join(missing));
    }
    return {};
}

platform::Error ValidateEnvCredentialSet(const EnvCredentialSpec& envSet) {
    return ValidateEnvCredentialSetSourced(envSet, processEnv, processEnv);
}

bool HasAnyCredentialEnvVar() {
    for (const auto* envSet : allEnvSpecs())
        if (!processEnv(envSet->Sentinel).empty()) return true;
    return false;
}

}  // namespace common::clicfg
