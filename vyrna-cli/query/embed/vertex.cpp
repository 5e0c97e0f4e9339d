/*
 * Checks the Vertex AI project ID and region, each against a pattern compiled once as a
 * function-local static. An empty value gives a usage error naming the credential command, a
 * mismatch gives one quoting the value, and a default Error means success.
 */
#include "vyrna-cli/query/embed/vertex.h"

#include <re2/re2.h>

#include "common/clierr/clierr.h"

namespace vyrnacli::query::embed {

using common::clierr::NewUsageError;
using platform::Error;

Error ValidateVertexProject(const std::string& project) {
    // A letter, then 4 to 28 letters, digits or hyphens, then a letter or digit: 6 to 30
    // characters in all, so abcdef passes and abcde fails.
    static const RE2 pattern("^[a-z][a-z0-9-]{4,28}[a-z0-9]$");
    if (project.empty())
        return NewUsageError(
                   "missing --vertex-project: set vertex project with `vyrna-cli credential embed add "
                   "--vertex-project <project> --vertex-location <location>`")
            .err();
    if (!RE2::FullMatch(project, pattern))
        return NewUsageError(
                   "invalid --vertex-project %q: must be a GCP project ID like my-project-123 (6-30 chars, starts "
                   "with a letter, ends alphanumeric)",
                   project)
            .err();
    return Error();
}

Error ValidateVertexLocation(const std::string& location) {
    // Each hyphen must be followed by letters or digits, so us-east1-b passes while us- and
    // us--central1 fail.
    static const RE2 pattern("^[a-z]+(-[a-z0-9]+)+$");
    if (location.empty())
        return NewUsageError(
                   "missing --vertex-location: set vertex location with `vyrna-cli credential embed add "
                   "--vertex-project <project> --vertex-location <location>`")
            .err();
    if (!RE2::FullMatch(location, pattern))
        return NewUsageError(
                   "invalid --vertex-location %q: must be a GCP region like us-central1 (lower-case letters and "
                   "digits, hyphen-separated)",
                   location)
            .err();
    return Error();
}

}  // namespace vyrnacli::query::embed
