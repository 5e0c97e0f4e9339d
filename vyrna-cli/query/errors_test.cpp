/*
 * Checks categorizeVornError over typed server errors, errors carrying server codes only in their
 * text, and connection failures. Each case expects exit code 6 for validation or 8 for upstream,
 * the exact suggestion, the input's own message, and the input still reachable through Is.
 * Separate tests cover the HTTP-listener usage error and the pass-through of errors that already
 * hold a CLIError.
 */
#include "vyrna-cli/query/errors.h"

#include <gtest/gtest.h>

#include "common/clierr/clierr.h"
#include "driver/db/errors.h"
#include "driver/internal/errorutil/errors.h"
#include "platform/base/format.h"

namespace vyrnacli::query {
namespace {

using common::clierr::AsCLIError;

// Builds a typed server error from a code and a message, the form checked by the typed branch
// rather than by the text search.
platform::Error serverError(const std::string& code, const std::string& msg) {
    auto e = platform::MakeError<vyrna::db::VyrnaError>();
    auto* ve = e.As<vyrna::db::VyrnaError>();
    ve->Code = code;
    ve->Msg = msg;
    return e;
}

// The hints are repeated here in full, so any change to their wording fails the test.
const std::string kSchemaHint =
    "schema changes (CREATE/DROP CONSTRAINT or INDEX) cannot share a transaction with data writes; re-run "
    "without --atomic so each statement gets its own transaction, or move the schema statements into a "
    "separate invocation";
const std::string kAuthHint =
    "authentication failed: check the username/password, store working credentials with `vyrna-cli "
    "credential dbms add`, or select a stored credential with --credential";
const std::string kReachHint =
    "could not reach Vyrna: verify the connection URI and that the database is running (e.g. `vyrna-cli "
    "docker list`)";

// A default Error must come back empty rather than as a categorised failure.
TEST(CategorizeVornError, NothingStaysNothing) { EXPECT_FALSE(categorizeVornError({})); }

TEST(CategorizeVornError, Categories) {
    struct Case {
        const char* name;
        platform::Error in;
        int code;
        std::string suggestion;
    };
    const Case cases[] = {
        {"wrong password", serverError("Tavo.ClientError.Security.Unauthorized", "bad credentials"), 6, kAuthHint},
        {"syntax error", serverError("Tavo.ClientError.Statement.SyntaxError", "Invalid input"), 6, ""},
        {"schema in atomic", serverError("Tavo.ClientError.Transaction.ForbiddenDueToTransactionType", "x"), 6,
         kSchemaHint},
        {"unavailable", serverError("Tavo.TransientError.General.DatabaseUnavailable", "down"), 8, ""},
        {"database error", serverError("Tavo.DatabaseError.General.UnknownError", "boom"), 8, ""},
        // Parsing turns this transient code into a client one: the category follows the parsed class.
        {"terminated", serverError("Tavo.TransientError.Transaction.Terminated", "t"), 6, ""},
        {"wrapped server error", platform::Errorf("query: %w", serverError("Tavo.ClientError.Security.Unauthorized", "b")),
         6, kAuthHint},
        {"expired token text",
         platform::MakeError<vyrna::internal::errorutil::TokenExpiredError>("Tavo.ClientError.Security.TokenExpired",
                                                                            "expired", platform::Error{}),
         6, ""},
        {"auth code in text", platform::NewError("failed: Tavo.ClientError.Security.Unauthorized here"), 6, kAuthHint},
        {"schema code in text", platform::NewError("Tavo.ClientError.Transaction.ForbiddenDueToTransactionType"), 6,
         kSchemaHint},
        {"transient in text", platform::NewError("Tavo.TransientError.Cluster.NotALeader"), 8, ""},
        {"database error in text", platform::NewError("x Tavo.DatabaseError.Schema.Failed"), 8, ""},
        {"refused", platform::MakeError<vyrna::internal::errorutil::ConnectivityError>(
                        platform::NewError("dial tcp 127.0.0.1:7687: connect: connection refused")),
         8, kReachHint},
        {"unknown host", platform::NewError("lookup nohost.invalid: no such host"), 8, kReachHint},
        {"pool closed", platform::MakeError<vyrna::internal::errorutil::PoolClosed>(), 8, kReachHint},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto out = categorizeVornError(c.in);
        auto* ce = AsCLIError(out);
        ASSERT_NE(ce, nullptr);
        EXPECT_EQ(ce->Code, c.code);
        EXPECT_EQ(ce->Suggestion, c.suggestion);
        // The wrapper adds nothing to the text, so the message is exactly the input's.
        EXPECT_EQ(ce->Message, c.in.Message());
        // The original error must stay in the chain for callers that match on it.
        EXPECT_TRUE(out.Is(c.in));
    }
}

TEST(CategorizeVornError, HttpPortIsUsageErrorWithDriverText) {
    // The HTTP text sits under a wrapper, and the message match still finds it.
    auto in = platform::Errorf("ConnectivityError: %w", platform::NewError("server responded HTTP. Make sure you are not trying to connect to the http endpoint"));
    auto out = categorizeVornError(in);
    auto* ce = AsCLIError(out);
    ASSERT_NE(ce, nullptr);
    // The result is usage code 2 with no suggestion, because the advice is in the message, which
    // ends with the full driver text.
    EXPECT_EQ(ce->Code, 2);
    EXPECT_EQ(ce->Suggestion, "");
    EXPECT_EQ(ce->Message,
              "server responded HTTP at the Vorn endpoint: the URI points at an HTTP listener, not a Vorn one. Use "
              "the Vorn port (default 7687) on the same host, or pass an https://... URI so it is rewritten to "
              "vyrna+s://<host>:7687 automatically. (driver: " +
                  in.Message() + ")");
    EXPECT_TRUE(out.Is(in));
}

TEST(CategorizeVornError, CLIErrorInChainPassesUnchanged) {
    platform::Error guard = common::clierr::NewUsageError("query: statement writes; pass --rw");
    // Comparing pointers proves the very same error object is returned, not a copy or a new
    // wrapper.
    EXPECT_EQ(categorizeVornError(guard).get(), guard.get());
    // The whole input comes back, not the CLIError inside it, even when it names a server code.
    auto wrapped = platform::Errorf("outer Tavo.ClientError.Security.Unauthorized: %w", guard);
    auto out = categorizeVornError(wrapped);
    EXPECT_EQ(out.get(), wrapped.get());
}

}  // namespace
}  // namespace vyrnacli::query
