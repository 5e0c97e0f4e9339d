/*
 * Builds the message text of the driver's own failure kinds and maps low-level failures onto the
 * public ones. WrapError sorts a failure by its dynamic type into connectivity, usage, token
 * expiry or pass-through. IsFatalDuringDiscovery and IsTimeoutError classify failures.
 * CombineErrors keeps an earlier failure reachable beneath a later one. The two end-of-stream
 * errors are single shared instances, so callers can match them by comparison.
 */
#include "driver/internal/errorutil/errors.h"

#include <date/date.h>

#include <cstdio>

#include "driver/db/errors.h"
#include "platform/base/format.h"
#include "platform/tz/tz.h"

namespace vyrna::internal::errorutil {

// A function-local static is created once on first use, and every call returns the same object,
// which WrapError compares against.
const platform::Error& EndOfStream() {
    static const platform::Error e = platform::NewError("EOF");
    return e;
}

const platform::Error& UnexpectedEndOfStream() {
    static const platform::Error e = platform::NewError("unexpected EOF");
    return e;
}

std::string ServerList(const std::vector<std::string>& servers) {
    std::string s = "[";
    for (size_t i = 0; i < servers.size(); i++) {
        if (i) s += " ";
        s += servers[i];
    }
    return s + "]";
}

// Turns a deadline on the platform clock into wall-clock time by adding the time that remains to
// the system clock's current time, then prints it in the current zone. Example: an offset of
// -18000 seconds gives a = 18000, which is 18000/3600 = 5 hours and 0 minutes, so "-0500" followed
// by the zone abbreviation. With no zone, or no zone data for that instant, it falls back to UTC
// with +0000.
std::string DeadlineText(const platform::Context& ctx) {
    auto d = ctx.Deadline();
    if (!d) return "N/A";
    auto sys = std::chrono::system_clock::now() +
               std::chrono::duration_cast<std::chrono::system_clock::duration>(*d - platform::Clock::now());
    auto t = std::chrono::time_point_cast<std::chrono::nanoseconds>(sys);
    if (auto z = platform::tz::Current()) {
        auto secs = std::chrono::floor<std::chrono::seconds>(t).time_since_epoch().count();
        if (auto info = platform::tz::AtInstant(*z, secs)) {
            int32_t a = info->offset < 0 ? -info->offset : info->offset;
            char off[16];
            std::snprintf(off, sizeof off, "%c%02d%02d", info->offset < 0 ? '-' : '+', a / 3600, (a % 3600) / 60);
            // The offset is added to the instant itself so that the printed date and time are
            // local; the nanosecond time point makes %T carry a fraction.
            return date::format("%F %T ", t + std::chrono::seconds(info->offset)) + off + " " + info->abbrev;
        }
    }
    return date::format("%F %T +0000 UTC", t);
}

std::string ConnectionReadTimeout::Text() const {
    return "Timeout while reading from connection [server-side timeout hint: " + platform::FormatDuration(ReadTimeout) +
           ", user-provided context deadline: " + DeadlineText(UserContext) + "]: " + Err.Message();
}

std::string ConnectionWriteTimeout::Text() const {
    return "Timeout while writing to connection [user-provided context deadline: " + DeadlineText(UserContext) +
           "]: " + Err.Message();
}

std::string PoolTimeout::Text() const {
    return "Timeout while waiting for connection to any of [" + ServerList(Servers) + "]: " + Err.Message();
}

std::string PoolFull::Text() const { return "No idle connections on any of [" + ServerList(Servers) + "]"; }

std::string TransactionExecutionLimit::Text() const {
    // "<nil>" stands in when the limit is reached with no recorded attempt.
    std::string last = Errors.empty() ? "<nil>" : Errors.back().Message();
    return "TransactionExecutionLimit: " + Cause + " after " + std::to_string(Errors.size()) +
           " attempts, last error: " + last;
}

std::string ReadRoutingTableError::Text() const {
    // Only the case with neither a failure nor a server is reported as having no router.
    if (!Err && Server.empty()) return "Unable to retrieve routing table, no router provided";
    return "Unable to retrieve routing table from " + Server + ": " + Err.Message();
}

// Order matters: end of stream is matched by comparison before the type tests, and each branch
// returns at once. Time-outs, a connection lost on commit, TLS failures, routing-table reads and
// pool failures other than a closed pool become connectivity errors that wrap the original. A
// closed pool and unsupported features or types become usage errors carrying only the text. A null
// error stays null.
platform::Error WrapError(const platform::Error& err) {
    if (!err) return nullptr;
    auto* p = err.get();
    auto connectivity = [&] { return platform::MakeError<ConnectivityError>(err); };
    if (err == EndOfStream()) return connectivity();
    if (dynamic_cast<ConnectionReadTimeout*>(p) || dynamic_cast<ConnectionWriteTimeout*>(p) ||
        dynamic_cast<CommitFailedDeadError*>(p) || dynamic_cast<TlsError*>(p) ||
        dynamic_cast<PoolOutOfServers*>(p) || dynamic_cast<PoolFull*>(p) || dynamic_cast<PoolTimeout*>(p) ||
        dynamic_cast<ReadRoutingTableError*>(p))
        return connectivity();
    if (dynamic_cast<PoolClosed*>(p)) return platform::MakeError<UsageError>(p->Text());
    if (dynamic_cast<db::FeatureNotSupportedError*>(p))
        return platform::MakeError<UsageError>("feature not supported: " + p->Text());
    if (dynamic_cast<db::UnsupportedTypeError*>(p)) return platform::MakeError<UsageError>(p->Text());
    // Server failures pass through unchanged, except an expired token, which becomes a
    // TokenExpiredError that keeps the server failure as its cause.
    if (auto* v = dynamic_cast<db::VyrnaError*>(p)) {
        if (v->Code == "Tavo.ClientError.Security.TokenExpired")
            return platform::MakeError<TokenExpiredError>(v->Code, v->Msg, err);
        return err;
    }
    if (dynamic_cast<NetError*>(p)) return connectivity();
    // Matched by message text alone, whatever the failure's type.
    if (p->Text() == "invalid transaction handle") return platform::MakeError<UsageError>("invalid transaction handle");
    return err;
}

bool IsFatalDuringDiscovery(const platform::Error& err) {
    if (!err) return false;
    auto* p = err.get();
    if (dynamic_cast<db::FeatureNotSupportedError*>(p)) return true;
    if (auto* v = dynamic_cast<db::VyrnaError*>(p)) {
        static const char* fatal[] = {
            "Tavo.ClientError.Database.DatabaseNotFound",     "Tavo.ClientError.Transaction.InvalidBookmark",
            "Tavo.ClientError.Transaction.InvalidBookmarkMixture", "Tavo.ClientError.Statement.TypeError",
            "Tavo.ClientError.Statement.ArgumentError",       "Tavo.ClientError.Request.Invalid",
        };
        for (const char* c : fatal)
            if (v->Code == c) return true;
        // Any other security code is fatal, except an expired authorization.
        return v->HasSecurityCode() && v->Code != "Tavo.ClientError.Security.AuthorizationExpired";
    }
    // Deadline and cancellation are compared with ==, whereas IsTimeoutError uses Is.
    return err == platform::DeadlineExceeded() || err == platform::Canceled();
}

bool IsTimeoutError(const platform::Error& err) {
    if (!err) return false;
    if (err.Is(platform::DeadlineExceeded())) return true;
    // A socket failure counts only when it reports itself as a time-out.
    auto* n = err.As<NetError>();
    return n && n->Timeout();
}

platform::Error CombineErrors(const platform::Error& earlier, const platform::Error& later) {
    // The earlier failure is wrapped with %w so it stays reachable when unwrapping; the later one
    // is only printed. When just one is present it is returned alone; when neither is, the result
    // is null.
    if (earlier && later) return platform::Errorf("error %v occurred after previous error %w", later, earlier);
    if (later) return later;
    return earlier;
}

}  // namespace vyrna::internal::errorutil
