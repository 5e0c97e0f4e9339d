// The driver's own failure kinds and the mapping of low-level failures to the public ones.
#pragma once

#include <chrono>
#include <string>
#include <vector>

#include "platform/base/context.h"
#include "platform/base/error.h"

namespace vyrna::internal::errorutil {

// The stream ended before anything was read ("EOF"), and in the middle of a read ("unexpected EOF").
const platform::Error& EndOfStream();
const platform::Error& UnexpectedEndOfStream();

// A failure of the socket layer, which can tell whether it was a time-out.
class NetError : public platform::ErrorBase {
public:
    NetError(std::string op, std::string msg, bool timeout) : Op(std::move(op)), Msg(std::move(msg)), timeout_(timeout) {}
    std::string Op, Msg;
    bool Timeout() const { return timeout_; }
    std::string Text() const override { return Op.empty() ? Msg : Op + ": " + Msg; }

private:
    bool timeout_;
};

class ConnectionReadTimeout : public platform::ErrorBase {
public:
    ConnectionReadTimeout(platform::Context ctx, std::chrono::nanoseconds readTimeout, platform::Error err)
        : UserContext(std::move(ctx)), ReadTimeout(readTimeout), Err(std::move(err)) {}
    platform::Context UserContext;
    std::chrono::nanoseconds ReadTimeout;
    platform::Error Err;
    std::string Text() const override;
};

class ConnectionWriteTimeout : public platform::ErrorBase {
public:
    ConnectionWriteTimeout(platform::Context ctx, platform::Error err) : UserContext(std::move(ctx)), Err(std::move(err)) {}
    platform::Context UserContext;
    platform::Error Err;
    std::string Text() const override;
};

class ConnectionReadCanceled : public platform::ErrorBase {
public:
    explicit ConnectionReadCanceled(platform::Error err) : Err(std::move(err)) {}
    platform::Error Err;
    std::string Text() const override { return "Reading from connection has been canceled: " + Err.Message(); }
};

class ConnectionWriteCanceled : public platform::ErrorBase {
public:
    explicit ConnectionWriteCanceled(platform::Error err) : Err(std::move(err)) {}
    platform::Error Err;
    std::string Text() const override { return "Writing to connection has been canceled: " + Err.Message(); }
};

class UsageError : public platform::ErrorBase {
public:
    explicit UsageError(std::string msg) : Message(std::move(msg)) {}
    std::string Message;
    std::string Text() const override { return Message; }
};

class ConnectivityError : public platform::ErrorBase {
public:
    explicit ConnectivityError(platform::Error inner) : Inner(std::move(inner)) {}
    platform::Error Inner;
    std::string Text() const override { return "ConnectivityError: " + Inner.Message(); }
};

// Unwraps to the server failure that caused it.
class TokenExpiredError : public platform::ErrorBase {
public:
    TokenExpiredError(std::string code, std::string msg, platform::Error cause)
        : Code(std::move(code)), Message(std::move(msg)), Cause(std::move(cause)) {}
    std::string Code, Message;
    platform::Error Cause;
    std::string Text() const override { return "TokenExpiredError: " + Code + " (" + Message + ")"; }
    std::vector<platform::Error> Causes() const override {
        if (Cause) return {Cause};
        return {};
    }
};

class PoolTimeout : public platform::ErrorBase {
public:
    PoolTimeout(platform::Error err, std::vector<std::string> servers) : Err(std::move(err)), Servers(std::move(servers)) {}
    platform::Error Err;
    std::vector<std::string> Servers;
    std::string Text() const override;
};

class PoolFull : public platform::ErrorBase {
public:
    explicit PoolFull(std::vector<std::string> servers) : Servers(std::move(servers)) {}
    std::vector<std::string> Servers;
    std::string Text() const override;
};

class PoolClosed : public platform::ErrorBase {
public:
    std::string Text() const override { return "Pool closed"; }
};

class PoolOutOfServers : public platform::ErrorBase {
public:
    std::string Text() const override { return "Pool could not find any servers to connect to"; }
};

class CommitFailedDeadError : public platform::ErrorBase {
public:
    explicit CommitFailedDeadError(platform::Error inner) : Inner(std::move(inner)) {}
    platform::Error Inner;
    std::string Text() const override { return "Connection lost during commit: " + Inner.Message(); }
};

class TransactionExecutionLimit : public platform::ErrorBase {
public:
    TransactionExecutionLimit(std::string cause, std::vector<platform::Error> errors)
        : Cause(std::move(cause)), Errors(std::move(errors)) {}
    std::string Cause;
    std::vector<platform::Error> Errors;
    std::string Text() const override;
};

class ReadRoutingTableError : public platform::ErrorBase {
public:
    ReadRoutingTableError(platform::Error err, std::string server) : Err(std::move(err)), Server(std::move(server)) {}
    platform::Error Err;
    std::string Server;
    std::string Text() const override;
};

class TlsError : public platform::ErrorBase {
public:
    explicit TlsError(platform::Error inner) : Inner(std::move(inner)) {}
    platform::Error Inner;
    std::string Text() const override { return Inner.Message(); }
};

// A list of servers as "[a:7687 b:7687]".
std::string ServerList(const std::vector<std::string>& servers);
// A context's deadline as date, time with fraction, numeric offset and zone abbreviation, or "N/A".
std::string DeadlineText(const platform::Context& ctx);

// The public form of a failure before it leaves the driver (no error stays no error).
platform::Error WrapError(const platform::Error& err);
// Whether a failure stops a routing-table discovery at once.
bool IsFatalDuringDiscovery(const platform::Error& err);
// Whether a failure is a time-out: the context's deadline, or a dial or socket time-out.
bool IsTimeoutError(const platform::Error& err);
// Joins a later failure to an earlier one: "error %v occurred after previous error %w".
platform::Error CombineErrors(const platform::Error& earlier, const platform::Error& later);

}  // namespace vyrna::internal::errorutil
