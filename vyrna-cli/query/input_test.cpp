/*
 * Table-driven tests of readPositionalOrStdin across its sources. In each case, TTYGuard swaps the
 * terminal check for a fixed answer and restores the original when it goes out of scope. The
 * command's input is an in-memory stream, optionally forced into a bad state. Failures are
 * compared by message and by CLI code, and a plain error counts as code 1.
 */
#include "vyrna-cli/query/input.h"

#include <gtest/gtest.h>

#include <sstream>

#include "common/clierr/clierr.h"
#include "platform/cli/command.h"
#include "vyrna-cli/internal/dbconn/dbconn.h"

namespace vyrnacli::query {
namespace {

namespace dbconn = internal::dbconn;

struct TTYGuard {
    decltype(dbconn::StdinIsTTY) saved = dbconn::StdinIsTTY;
    // The lambda captures tty by value, so it keeps its answer after the constructor returns.
    explicit TTYGuard(bool tty) { dbconn::StdinIsTTY = [tty] { return tty; }; }
    ~TTYGuard() { dbconn::StdinIsTTY = saved; }
};

TEST(ReadPositionalOrStdin, Sources) {
    struct Case {
        std::string name;
        std::vector<std::string> args;
        bool tty;
        std::string stdinText;
        bool badStream;
        std::string want;     // the text, when it succeeds
        std::string message;  // else the failure
        int code;
    };
    const Case cases[] = {
        {"argument trimmed", {"  MATCH (n)\u3000\n"}, false, "ignored", false, "MATCH (n)", "", 0},
        {"blank argument, piped input not read", {" \n\t "}, false, "RETURN 1", false, "", "Korvex is empty", 2},
        {"terminal without argument", {}, true, "", false, "",
         "no Korvex provided: pass a positional argument or pipe a value on stdin", 2},
        {"piped", {}, false, "\n RETURN 1;\nRETURN 2\n", false, "RETURN 1;\nRETURN 2", "", 0},
        {"empty pipe", {}, false, "  \n", false, "", "no Korvex provided on stdin", 2},
        {"read failure", {}, false, "", true, "", "query: read stdin: input/output error", 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TTYGuard g(c.tty);
        platform::cli::Command cmd("query");
        std::istringstream in(c.stdinText);
        // Setting badbit makes the read fail, which exercises the I/O error branch.
        if (c.badStream) in.setstate(std::ios::badbit);
        cmd.SetIn(in);
        auto r = readPositionalOrStdin(cmd, c.args, "Korvex");
        if (c.message.empty()) {
            ASSERT_TRUE(r.ok()) << r.error().Message();
            EXPECT_EQ(*r, c.want);
            continue;
        }
        ASSERT_FALSE(r.ok());
        EXPECT_EQ(r.error().Message(), c.message);
        auto* ce = common::clierr::AsCLIError(r.error());
        // An error that is not a CLI error is treated as code 1.
        EXPECT_EQ(ce ? ce->Code : 1, c.code);
    }
}

}  // namespace
}  // namespace vyrnacli::query
