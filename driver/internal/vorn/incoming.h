// The response reader and decoder: each message the server sends becomes a SUCCESS (one shared
// record per decoder), a RECORD, an IGNORED or a FAILURE.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "driver/db/errors.h"
#include "driver/db/record.h"
#include "driver/db/routingtable.h"
#include "driver/db/summary.h"
#include "driver/dbtype/value.h"
#include "driver/internal/racing/racing.h"
#include "driver/internal/vorn/chunker.h"
#include "driver/internal/vorn/hydrator.h"
#include "driver/log/logger.h"
#include "platform/base/context.h"
#include "platform/base/error.h"

namespace vyrna::internal::vorn {

// A decoded SUCCESS. The decoder refills one such record for every SUCCESS: take what is needed
// before the next message is decoded. The lists and maps inside are fresh each time and may be kept.
struct Success {
    std::vector<std::string> fields;  // column names
    int64_t tfirst = -1;              // milliseconds until the first record was available
    int64_t qid = -1;
    std::string bookmark;
    std::string connectionId;
    std::string server;  // the server's agent text
    std::string db;
    bool hasMore = false;
    int64_t tlast = -1;  // milliseconds until the result was consumed
    db::StatementType qtype = db::StatementType::Unknown;
    dbtype::Map counters;  // from "stats": Integers, and Booleans for the two contains-* flags
    std::optional<db::Plan> plan;
    std::optional<db::ProfiledPlan> profile;
    std::vector<db::Notification> notifications;
    std::vector<db::GqlStatusObject> statuses;
    std::optional<db::RoutingTable> routingTable;
    dbtype::Map configurationHints;
    std::vector<std::string> patches;

    void clear();
    // A new summary from this SUCCESS; the connection fills in what only it knows.
    db::Summary summary() const;
    // Diagnostic rendering of every field (not shown to users).
    std::string String() const;
};

// The IGNORED response has no fields.
struct Ignored {};

struct Response {
    enum class Kind { None, Success, Record, Ignored, Failure };
    Kind kind = Kind::None;
    Success* success = nullptr;  // Kind::Success: the decoder's shared record
    db::Record record;           // Kind::Record: the values; the keys are left for the connection
    std::shared_ptr<db::VyrnaError> failure;  // Kind::Failure: the server's failure, GQL fields filled

    bool isSuccess() const { return kind == Kind::Success; }
    bool isRecord() const { return kind == Kind::Record; }
    bool isIgnored() const { return kind == Kind::Ignored; }
    bool isFailure() const { return kind == Kind::Failure; }
    // The failure as an error value (absent unless Kind::Failure).
    platform::Error failureError() const { return failure ? platform::Error(failure) : platform::Error(); }
};

// The message decoder of one connection. Set vornMajor and useUtc (Hydrator) at creation.
class ResponseHydrator : public Hydrator {
public:
    log::VornLogger* vornLogger = nullptr;
    std::string logId;

    // Decodes one message into `out` (which it clears first). A FAILURE is a response, not an error.
    // Returns the reader's error of this message or else the decoder's first error, which stays for
    // the life of the connection; when one is returned `out` may still hold what was decoded, or
    // nothing when the structure was wrong.
    platform::Error hydrate(std::span<const uint8_t> msg, Response& out);

    Success cachedSuccess;
    const Ignored ignored{};

private:
    void success(uint32_t n, Response& out);
    void record(uint32_t n, Response& out);
    std::shared_ptr<db::VyrnaError> failure();
    void stats(dbtype::Map& into);
    db::RoutingTable routingTable();
    void routingTableRole(db::RoutingTable& rt);
};

// The response reader of one connection.
class Incoming {
public:
    static constexpr size_t kReadBufferSize = 64 * 1024;

    // Room for a whole batch of small records, so one read brings many of them at once.
    std::vector<uint8_t> buf = std::vector<uint8_t>(kReadBufferSize);
    MessageReader reader;
    ResponseHydrator hyd;
    // Applied to every read; -1 means none. The connection sets it from the server's hint.
    std::chrono::nanoseconds connReadTimeout{-1};

    // Reads one message and decodes it into `out`. A read error comes back as it is and nothing
    // is decoded. Every error returned is fatal to the connection.
    platform::Error next(const platform::Context& ctx, racing::Stream& r, Response& out);
};

// The wire-log forms (JSON text) of a SUCCESS and of a FAILURE.
std::string LoggableSuccess(const Success& s);
std::string LoggableFailure(const db::VyrnaError& e);

}  // namespace vyrna::internal::vorn
