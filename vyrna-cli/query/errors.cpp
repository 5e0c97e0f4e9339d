/*
 * Sorts a failed database call into the program's exit categories. Pass-through cases come first,
 * then an HTTP-listener check on the message, then the server code of a typed error, then the same
 * codes searched for in the message text; anything left counts as unreachable. Every wrapper
 * formats with %w, so the message stays the input's and the input stays in the chain.
 */
#include "vyrna-cli/query/errors.h"

#include <string>

#include "common/clierr/clierr.h"
#include "driver/db/errors.h"

namespace vyrnacli::query {
namespace {

using common::clierr::CLIErrorRef;
using common::clierr::newCLIError;

constexpr const char* kSchemaTxCode = "Tavo.ClientError.Transaction.ForbiddenDueToTransactionType";
constexpr const char* kUnauthorizedCode = "Tavo.ClientError.Security.Unauthorized";

CLIErrorRef wrapAs(int code, const platform::Error& err) {
    return newCLIError(code, "%w", err);
}

platform::Error schemaTxError(const platform::Error& err) {
    return wrapAs(common::clierr::kValidation, err)
        .WithSuggestion(
            "schema changes (CREATE/DROP CONSTRAINT or INDEX) cannot share a transaction with data writes; "
            "re-run without --atomic so each statement gets its own transaction, or move the schema "
            "statements into a separate invocation")
        .err();
}

platform::Error unauthorizedError(const platform::Error& err) {
    return wrapAs(common::clierr::kValidation, err)
        .WithSuggestion(
            "authentication failed: check the username/password, store working credentials with "
            "`vyrna-cli credential dbms add`, or select a stored credential with --credential")
        .err();
}

platform::Error connectionError(const platform::Error& err) {
    return wrapAs(common::clierr::kUpstream, err)
        .WithSuggestion(
            "could not reach Vyrna: verify the connection URI and that the database is running "
            "(e.g. `vyrna-cli docker list`)")
        .err();
}

platform::Error validationFrom(const platform::Error& err) { return wrapAs(common::clierr::kValidation, err).err(); }
platform::Error upstreamFrom(const platform::Error& err) { return wrapAs(common::clierr::kUpstream, err).err(); }

bool contains(const std::string& text, const char* part) { return text.find(part) != std::string::npos; }

}  // namespace

platform::Error categorizeVornError(const platform::Error& err) {
    if (!err) return {};
    // A CLIError anywhere in the chain means the error is already categorised, and the whole input
    // comes back rather than the inner CLIError.
    if (common::clierr::AsCLIError(err) != nullptr) return err;
    const std::string text = err.Message();
    // This is checked first, so an error with this text is a usage error whatever type carries it.
    if (contains(text, "server responded HTTP")) {
        return common::clierr::NewUsageError(
                   "server responded HTTP at the Vorn endpoint: the URI points at an HTTP listener, not a Vorn "
                   "one. Use the Vorn port (default 7687) on the same host, or pass an https://... URI so it is "
                   "rewritten to vyrna+s://<host>:7687 automatically. (driver: %w)",
                   err)
            .err();
    }
    if (auto* ve = err.As<vyrna::db::VyrnaError>()) {
        if (ve->Code == kSchemaTxCode) return schemaTxError(err);
        if (ve->Code == kUnauthorizedCode) return unauthorizedError(err);
        // Any other client-class code is the user's to correct, and every remaining typed code
        // counts as upstream.
        if (ve->Classification() == "ClientError") return validationFrom(err);
        return upstreamFrom(err);
    }
    // The exact codes come before the Tavo.ClientError. prefix, which both of them contain, so
    // they keep their suggestions.
    if (contains(text, kSchemaTxCode)) return schemaTxError(err);
    if (contains(text, kUnauthorizedCode)) return unauthorizedError(err);
    if (contains(text, "Tavo.ClientError.")) return validationFrom(err);
    if (contains(text, "Tavo.TransientError.") || contains(text, "Tavo.DatabaseError.")) return upstreamFrom(err);
    // An error with no server code at all, such as a refused connection, an unknown host or a
    // closed pool, gets the reachability hint.
    return connectionError(err);
}

}  // namespace vyrnacli::query
