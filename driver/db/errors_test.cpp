/*
 * Tests the server failure type and the error helpers used with it: code parsing and retry rules,
 * GQL polyfilling, the message text of each error kind, WrapError's mapping to user-facing kinds,
 * which failures stop routing discovery, and how two errors are combined. Each test builds its
 * inputs directly, with serverError giving a shared VyrnaError of a chosen code and the message m.
 */
#include "driver/db/errors.h"

#include <gtest/gtest.h>

#include "driver/internal/errorutil/errors.h"
#include "platform/base/format.h"

namespace vyrna::db {
namespace {

using namespace internal::errorutil;

std::shared_ptr<VyrnaError> serverError(std::string code) {
    auto e = std::make_shared<VyrnaError>();
    e->Code = std::move(code);
    e->Msg = "m";
    return e;
}

TEST(VyrnaErrorParse, ReclassifiesAndSplits) {
    // Reading the classification triggers the rewrite, so Text afterwards shows the client code
    // and the failure is no longer retriable.
    auto e = serverError("Tavo.TransientError.Transaction.Terminated");
    EXPECT_EQ(e->Classification(), "ClientError");
    EXPECT_EQ(e->Text(), "VyrnaError: Tavo.ClientError.Transaction.Terminated (m)");
    EXPECT_FALSE(e->IsRetriable());
    // Three pieces fill nothing, yet MarkRetriable still makes it retriable.
    auto three = serverError("Tavo.ClientError.Security");
    EXPECT_EQ(three->Classification(), "");
    EXPECT_EQ(three->Title(), "");
    EXPECT_FALSE(three->IsRetriable());
    three->MarkRetriable();
    EXPECT_TRUE(three->IsRetriable());
    // Five pieces also leave every field empty.
    EXPECT_EQ(serverError("a.b.c.d.e")->Category(), "");
}

TEST(VyrnaErrorParse, Retriable) {
    struct Case {
        const char* code;
        bool retriable;
    } cases[] = {
        {"Tavo.TransientError.General.DatabaseUnavailable", true},
        {"Tavo.ClientError.Cluster.NotALeader", true},
        {"Tavo.ClientError.General.ForbiddenOnReadOnlyDatabase", true},
        {"Tavo.ClientError.Security.AuthorizationExpired", true},
        {"Tavo.ClientError.Security.Unauthorized", false},
        {"Tavo.TransientError.Transaction.LockClientStopped", false},
    };
    // LockClientStopped is rewritten to a client error, which is why it is the one transient code
    // expected not to be retriable.
    for (const auto& c : cases) EXPECT_EQ(serverError(c.code)->IsRetriable(), c.retriable) << c.code;
}

TEST(Polyfill, DefaultsAndClassification) {
    // An empty error receives every default; with no _classification entry the raw text stays
    // empty and the classification is UNKNOWN.
    VyrnaError e;
    PolyfillGqlError(e);
    EXPECT_EQ(e.Code, "Tavo.DatabaseError.General.UnknownError");
    EXPECT_EQ(e.Msg, "An unknown error occurred");
    EXPECT_EQ(e.GqlStatus, "50N42");
    EXPECT_EQ(e.GqlStatusDescription, "error: general processing exception - unexpected error. An unknown error occurred");
    EXPECT_EQ(e.GqlDiagnosticRecord, NewDefaultDiagnosticRecord());
    EXPECT_EQ(e.GqlRawClassification, "");
    EXPECT_EQ(e.GqlClassification, "UNKNOWN");

    VyrnaError c;
    // Given keys are kept, missing ones are added from the defaults, and an exact upper-case
    // classification is adopted.
    c.GqlDiagnosticRecord = dbtype::Map{{"_classification", "CLIENT_ERROR"}, {"OPERATION_CODE", "7"}};
    PolyfillGqlError(c);
    EXPECT_EQ(*c.GqlDiagnosticRecord.Get("OPERATION_CODE"), dbtype::Value("7"));
    EXPECT_EQ(*c.GqlDiagnosticRecord.Get("CURRENT_SCHEMA"), dbtype::Value("/"));
    EXPECT_EQ(c.GqlClassification, "CLIENT_ERROR");
    VyrnaError l;
    // Case matters: a lower-case name is kept as raw text only.
    l.GqlDiagnosticRecord = dbtype::Map{{"_classification", "client_error"}};
    PolyfillGqlError(l);
    EXPECT_EQ(l.GqlRawClassification, "client_error");
    EXPECT_EQ(l.GqlClassification, "UNKNOWN");
}

TEST(ErrorTexts, Kinds) {
    auto ctx = platform::Context::Background();
    struct Case {
        platform::Error err;
        std::string want;
    } cases[] = {
        {platform::MakeError<FeatureNotSupportedError>("s:1", "auth", "old"), "Server s:1 does not support: auth (old)"},
        {platform::MakeError<UnsupportedTypeError>("Node"), "Usage of type 'Node' is not supported"},
        {NewProtocolError("path", "indices", "x"), "ProtocolError: field indices of message path could not be hydrated: x"},
        {NewProtocolError("ignored", "", "x"), "ProtocolError: message ignored could not be hydrated: x"},
        {NewProtocolError("", "", "x"), "ProtocolError: x"},
        {platform::MakeError<ConnectionReadTimeout>(ctx, std::chrono::nanoseconds(-1), platform::NewError("e")),
         "Timeout while reading from connection [server-side timeout hint: -1ns, user-provided context deadline: N/A]: e"},
        {platform::MakeError<ConnectionWriteTimeout>(ctx, platform::NewError("e")),
         "Timeout while writing to connection [user-provided context deadline: N/A]: e"},
        {platform::MakeError<PoolTimeout>(platform::NewError("e"), std::vector<std::string>{"a:7687", "b:7687"}),
         "Timeout while waiting for connection to any of [[a:7687 b:7687]]: e"},
        {platform::MakeError<PoolFull>(std::vector<std::string>{"a:1"}), "No idle connections on any of [[a:1]]"},
        {platform::MakeError<TransactionExecutionLimit>("timeout", std::vector<platform::Error>{platform::NewError("a"), platform::NewError("b")}),
         "TransactionExecutionLimit: timeout after 2 attempts, last error: b"},
        {platform::MakeError<ReadRoutingTableError>(platform::Error(), ""), "Unable to retrieve routing table, no router provided"},
        {platform::MakeError<ReadRoutingTableError>(platform::NewError("x"), "r:1"), "Unable to retrieve routing table from r:1: x"},
        {platform::MakeError<CommitFailedDeadError>(platform::NewError("x")), "Connection lost during commit: x"},
    };
    // Each kind's Message must match exactly; the time-out kinds print N/A when the context has no
    // deadline, and a ReadRoutingTableError with no cause and no router uses the no-router
    // wording.
    for (const auto& c : cases) EXPECT_EQ(c.err.Message(), c.want);
    // With a deadline set, its formatted time replaces N/A; the check only looks for text
    // following the deadline label.
    auto [dctx, cancel] = platform::WithTimeout(ctx, std::chrono::hours(1));
    auto text = platform::MakeError<ConnectionWriteTimeout>(dctx, platform::NewError("e")).Message();
    EXPECT_NE(text.find("deadline: 2"), std::string::npos) << text;
    cancel();
}

TEST(WrapErrorTest, Mapping) {
    // An absent error stays absent.
    EXPECT_FALSE(WrapError(platform::Error()));
    platform::Error expired(serverError("Tavo.ClientError.Security.TokenExpired"));
    // A token expiry is wrapped in a TokenExpiredError that still unwraps to the server failure.
    auto w = WrapError(expired);
    ASSERT_NE(w.As<TokenExpiredError>(), nullptr);
    EXPECT_EQ(w.Unwrap(), expired);
    // End of stream becomes a ConnectivityError whose message carries the ConnectivityError:
    // prefix.
    auto eof = WrapError(EndOfStream());
    ASSERT_NE(eof.As<ConnectivityError>(), nullptr);
    EXPECT_EQ(eof.Message().rfind("ConnectivityError: ", 0), 0u);
    auto canceled = platform::MakeError<ConnectionReadCanceled>(platform::Canceled());
    // A canceled read is returned unchanged rather than turned into a connectivity failure.
    EXPECT_EQ(WrapError(canceled), canceled);
    // A closed pool is reported as a UsageError with the text Pool closed, and unsupported
    // features gain a feature not supported prefix.
    EXPECT_EQ(WrapError(platform::MakeError<PoolClosed>()).Message(), "Pool closed");
    EXPECT_NE(WrapError(platform::MakeError<PoolClosed>()).As<UsageError>(), nullptr);
    EXPECT_EQ(WrapError(platform::MakeError<FeatureNotSupportedError>("s", "f", "r")).Message(),
              "feature not supported: Server s does not support: f (r)");
    EXPECT_NE(WrapError(platform::MakeError<NetError>("read", "reset", false)).As<ConnectivityError>(), nullptr);
    // A plain error with the invalid transaction handle text is recognised by its message and made
    // a UsageError; other server failures pass through untouched.
    EXPECT_NE(WrapError(platform::NewError("invalid transaction handle")).As<UsageError>(), nullptr);
    platform::Error other(serverError("Tavo.ClientError.Statement.SyntaxError"));
    EXPECT_EQ(WrapError(other), other);
    // A wrapped end of stream is looked at as itself, not through its cause.
    auto wrapped = platform::Errorf("x: %w", EndOfStream());
    EXPECT_EQ(WrapError(wrapped), wrapped);
}

TEST(FatalDuringDiscovery, Cases) {
    // An expired authorization lets discovery go on, while other security codes and a missing
    // database stop it.
    EXPECT_FALSE(IsFatalDuringDiscovery(platform::Error(serverError("Tavo.ClientError.Security.AuthorizationExpired"))));
    EXPECT_TRUE(IsFatalDuringDiscovery(platform::Error(serverError("Tavo.ClientError.Security.Forbidden"))));
    EXPECT_TRUE(IsFatalDuringDiscovery(platform::Error(serverError("Tavo.ClientError.Database.DatabaseNotFound"))));
    EXPECT_FALSE(IsFatalDuringDiscovery(platform::Error(serverError("Tavo.TransientError.General.X"))));
    // Cancellation stops discovery only when bare; wrapped in a ConnectivityError it does not.
    EXPECT_FALSE(IsFatalDuringDiscovery(platform::MakeError<ConnectivityError>(platform::Canceled())));
    EXPECT_TRUE(IsFatalDuringDiscovery(platform::Canceled()));
    EXPECT_TRUE(IsFatalDuringDiscovery(platform::DeadlineExceeded()));
    EXPECT_TRUE(IsFatalDuringDiscovery(platform::MakeError<FeatureNotSupportedError>("s", "f", "r")));
}

TEST(Combine, Cases) {
    // If either side is absent, the other is returned unchanged; with both, the message names the
    // later error first and Unwrap gives the earlier one.
    EXPECT_FALSE(CombineErrors(platform::Error(), platform::Error()));
    auto a = platform::NewError("a"), b = platform::NewError("b");
    EXPECT_EQ(CombineErrors(a, platform::Error()), a);
    EXPECT_EQ(CombineErrors(platform::Error(), b), b);
    auto c = CombineErrors(a, b);
    EXPECT_EQ(c.Message(), "error b occurred after previous error a");
    EXPECT_EQ(c.Unwrap(), a);
}

}  // namespace
}  // namespace vyrna::db
