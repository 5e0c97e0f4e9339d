// Server failures and the codec's own failure kinds.
#pragma once

#include <memory>
#include <string>

#include "driver/dbtype/value.h"
#include "platform/base/error.h"

namespace vyrna::db {

// GQL classification of a server failure.
using ErrorClassification = std::string;
inline const ErrorClassification kClientError = "CLIENT_ERROR";
inline const ErrorClassification kDatabaseError = "DATABASE_ERROR";
inline const ErrorClassification kTransientError = "TRANSIENT_ERROR";
inline const ErrorClassification kUnknownClassification = "UNKNOWN";

// A failure reported by the server. Parsing and marking are not guarded: it belongs to the one
// caller holding the connection or session that produced it.
class VyrnaError : public platform::ErrorBase {
public:
    std::string Code;
    std::string Msg;
    std::string GqlStatus;
    std::string GqlStatusDescription;
    ErrorClassification GqlClassification;
    std::string GqlRawClassification;
    dbtype::Map GqlDiagnosticRecord;
    std::shared_ptr<VyrnaError> GqlCause;

    std::string Text() const override;  // "VyrnaError: %s (%s)"

    std::string Classification();
    std::string Category();
    std::string Title();
    bool IsRetriable();
    bool IsRetriableTransient();
    bool IsRetriableCluster() const;
    bool HasSecurityCode() const;
    void MarkRetriable() { retriable_ = true; }
    // Parses the code once; later calls do nothing.
    void Parse();

private:
    bool parsed_ = false;
    std::string classification_, category_, title_;
    bool retriable_ = false;
};

// Fills the fields a server left out, in place (and those of every nested cause already attached).
void PolyfillGqlError(VyrnaError& e);
// The default diagnostic record: OPERATION "", OPERATION_CODE "0", CURRENT_SCHEMA "/".
dbtype::Map NewDefaultDiagnosticRecord();

class FeatureNotSupportedError : public platform::ErrorBase {
public:
    FeatureNotSupportedError(std::string server, std::string feature, std::string reason)
        : Server(std::move(server)), Feature(std::move(feature)), Reason(std::move(reason)) {}
    std::string Server, Feature, Reason;
    std::string Text() const override { return "Server " + Server + " does not support: " + Feature + " (" + Reason + ")"; }
};

// A value that cannot be sent; Type is the name of its type.
class UnsupportedTypeError : public platform::ErrorBase {
public:
    explicit UnsupportedTypeError(std::string type) : Type(std::move(type)) {}
    std::string Type;
    std::string Text() const override { return "Usage of type '" + Type + "' is not supported"; }
};

// Server data that could not be decoded.
class ProtocolError : public platform::ErrorBase {
public:
    ProtocolError(std::string messageType, std::string field, std::string err)
        : MessageType(std::move(messageType)), Field(std::move(field)), Err(std::move(err)) {}
    std::string MessageType, Field, Err;
    std::string Text() const override;
};

inline platform::Error NewProtocolError(std::string messageType, std::string field, std::string err) {
    return platform::MakeError<ProtocolError>(std::move(messageType), std::move(field), std::move(err));
}

}  // namespace vyrna::db
