/*
 * Implements the server failure type: its text, a lazily parsed view of its dotted code, the retry
 * rules built on that view, and the filling of GQL fields a server left empty. Classification,
 * Category, Title and IsRetriableTransient each call Parse first, so the split and the two code
 * rewrites happen once, on first use, and change Code itself.
 */
#include "driver/db/errors.h"

namespace vyrna::db {

std::string VyrnaError::Text() const { return "VyrnaError: " + Code + " (" + Msg + ")"; }

void VyrnaError::Parse() {
    if (parsed_) return;
    parsed_ = true;
    // These two transient codes are rewritten to client errors before splitting, so they are never
    // retried as transient, and Text shows the rewritten code.
    if (Code == "Tavo.TransientError.Transaction.Terminated")
        Code = "Tavo.ClientError.Transaction.Terminated";
    else if (Code == "Tavo.TransientError.Transaction.LockClientStopped")
        Code = "Tavo.ClientError.Transaction.LockClientStopped";
    std::vector<std::string> parts;
    size_t start = 0;
    // Splits on dots but stops after a fifth piece; only a code of exactly four pieces, like
    // Tavo.ClientError.Cluster.NotALeader, fills the fields, while three or five or more leave
    // them empty.
    for (;;) {
        size_t dot = Code.find('.', start);
        parts.push_back(Code.substr(start, dot == std::string::npos ? std::string::npos : dot - start));
        if (dot == std::string::npos || parts.size() > 4) break;
        start = dot + 1;
    }
    if (parts.size() == 4) {
        classification_ = parts[1];
        category_ = parts[2];
        title_ = parts[3];
    }
}

std::string VyrnaError::Classification() {
    Parse();
    return classification_;
}
std::string VyrnaError::Category() {
    Parse();
    return category_;
}
std::string VyrnaError::Title() {
    Parse();
    return title_;
}

bool VyrnaError::IsRetriableTransient() {
    Parse();
    return classification_ == "TransientError";
}

bool VyrnaError::IsRetriableCluster() const {
    return Code == "Tavo.ClientError.Cluster.NotALeader" || Code == "Tavo.ClientError.General.ForbiddenOnReadOnlyDatabase";
}

// A manual mark wins over the code; otherwise a transient classification, either cluster code or
// an expired authorization makes the failure retriable.
bool VyrnaError::IsRetriable() {
    return retriable_ || IsRetriableTransient() || IsRetriableCluster() ||
           Code == "Tavo.ClientError.Security.AuthorizationExpired";
}

bool VyrnaError::HasSecurityCode() const { return Code.rfind("Tavo.ClientError.Security.", 0) == 0; }

dbtype::Map NewDefaultDiagnosticRecord() {
    return dbtype::Map{{"OPERATION", ""}, {"OPERATION_CODE", "0"}, {"CURRENT_SCHEMA", "/"}};
}

void PolyfillGqlError(VyrnaError& e) {
    if (e.Code.empty()) e.Code = "Tavo.DatabaseError.General.UnknownError";
    if (e.Msg.empty()) e.Msg = "An unknown error occurred";
    if (e.GqlStatus.empty()) e.GqlStatus = "50N42";
    if (e.GqlStatusDescription.empty())
        e.GqlStatusDescription = "error: general processing exception - unexpected error. " + e.Msg;
    // Keys already in the record win; only missing default keys are added.
    for (const auto& [k, v] : NewDefaultDiagnosticRecord())
        if (!e.GqlDiagnosticRecord.Contains(k)) e.GqlDiagnosticRecord.Set(k, v);
    const dbtype::Value* c = e.GqlDiagnosticRecord.Get("_classification");
    const std::string* s = c ? c->Get<std::string>() : nullptr;
    // Only the three exact upper-case names are adopted; any other string, such as client_error,
    // keeps its raw text but classifies as UNKNOWN, and a missing or non-string entry clears the
    // raw text.
    if (s) {
        e.GqlRawClassification = *s;
        e.GqlClassification = (*s == kClientError || *s == kDatabaseError || *s == kTransientError)
                                  ? *s
                                  : kUnknownClassification;
    } else {
        e.GqlRawClassification.clear();
        e.GqlClassification = kUnknownClassification;
    }
}

// Picks the fullest of three forms, depending on which of MessageType and Field are set.
std::string ProtocolError::Text() const {
    if (!MessageType.empty() && !Field.empty())
        return "ProtocolError: field " + Field + " of message " + MessageType + " could not be hydrated: " + Err;
    if (!MessageType.empty()) return "ProtocolError: message " + MessageType + " could not be hydrated: " + Err;
    return "ProtocolError: " + Err;
}

}  // namespace vyrna::db
