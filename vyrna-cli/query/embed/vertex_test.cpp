/*
 * Runs both Vertex checks over one table of inputs. An empty expected message means the value must
 * pass; otherwise the error text must match exactly and carry exit code 2.
 */
#include "vyrna-cli/query/embed/vertex.h"

#include <gtest/gtest.h>

#include "common/clierr/clierr.h"

using namespace vyrnacli::query::embed;

namespace {

// Gives the exit code of the CLIError in the chain, or -1 when there is none, so a plain error
// fails the code check instead of crashing.
int code(const platform::Error& e) {
    auto* c = common::clierr::AsCLIError(e);
    return c ? c->Code : -1;
}

TEST(VertexChecks, ProjectAndLocation) {
    struct Case {
        bool project;  // which check
        std::string value;
        std::string message;  // empty: accepted
    };
    const std::string missingProject =
        "missing --vertex-project: set vertex project with `vyrna-cli credential embed add --vertex-project "
        "<project> --vertex-location <location>`";
    const std::string missingLocation =
        "missing --vertex-location: set vertex location with `vyrna-cli credential embed add --vertex-project "
        "<project> --vertex-location <location>`";
    auto badProject = [](const std::string& v) {
        return "invalid --vertex-project \"" + v +
               "\": must be a GCP project ID like my-project-123 (6-30 chars, starts with a letter, ends alphanumeric)";
    };
    auto badLocation = [](const std::string& v) {
        return "invalid --vertex-location \"" + v +
               "\": must be a GCP region like us-central1 (lower-case letters and digits, hyphen-separated)";
    };
    // Each row names the check, the input and the exact expected message.
    const Case cases[] = {
        {true, "", missingProject},
        {true, "my-project-123", ""},
        {true, "abcdef", ""},
        {true, "abcde", badProject("abcde")},  // 5 characters
        {true, "a" + std::string(29, 'b'), ""},  // 30
        {true, "a" + std::string(30, 'b'), badProject("a" + std::string(30, 'b'))},
        {true, "1project", badProject("1project")},
        {true, "project-", badProject("project-")},
        {true, "My-project", badProject("My-project")},
        {true, "my-project\n", badProject("my-project\\n")},
        {false, "", missingLocation},
        {false, "us-central1", ""},
        {false, "europe-west4", ""},
        {false, "us-east1-b", ""},
        {false, "uscentral1", badLocation("uscentral1")},
        {false, "US-central1", badLocation("US-central1")},
        {false, "us-", badLocation("us-")},
        {false, "us--central1", badLocation("us--central1")},
    };
    for (const auto& c : cases) {
        platform::Error err = c.project ? ValidateVertexProject(c.value) : ValidateVertexLocation(c.value);
        if (c.message.empty()) {
            EXPECT_FALSE(err) << c.value;
            continue;
        }
        // ASSERT ends the test at the first wrongly accepted value, before its message and code
        // are read.
        ASSERT_TRUE(err) << c.value;
        EXPECT_EQ(err.Message(), c.message);
        EXPECT_EQ(code(err), 2) << c.value;
    }
}

}  // namespace
