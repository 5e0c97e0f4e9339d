// One query result while its records arrive, and the bookkeeping of a connection's open results.
#pragma once

#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "driver/db/record.h"
#include "driver/db/summary.h"
#include "driver/internal/db/connection.h"
#include "platform/base/error.h"

namespace vyrna::internal::vorn {

class stream final : public idb::StreamRef {
public:
    stream(const void* owner, int fetchSize) : owner(owner), fetchSize(fetchSize) {}

    const void* owner;  // the bookkeeping that made it; a handle from elsewhere is refused
    bool attached = false;
    vyrna::db::Keys keys = std::make_shared<const std::vector<std::string>>();
    std::deque<vyrna::db::Record> fifo;
    // The emptied value storage of a record handed out in place, for the decoder to fill again.
    std::vector<dbtype::Value> spare;
    std::shared_ptr<vyrna::db::Summary> sum;
    platform::Error err;
    int64_t qid = -1;
    int fetchSize;
    // Generation of the bookkeeping at attach time; 0 once removed.
    uint64_t key = 0;
    bool endOfBatch = false;
    bool discarding = false;
    int64_t tfirst = 0;
    bool hadRecord = false;

    void push(vyrna::db::Record&& r) { fifo.push_back(std::move(r)); }
    // The oldest buffered record (into `into` when given, see Connection::NextInto), else the
    // error, else the summary; nothing found otherwise. Records get the keys as they leave.
    bool bufferedNext(idb::NextResult& out, vyrna::db::Record* into = nullptr);
    void emptyRecords() { fifo.clear(); }
    // The error, once every buffered record was handed out.
    platform::Error Err() const { return fifo.empty() ? err : platform::Error(); }
    bool done() const { return sum || err; }
};

class openstreams {
public:
    std::shared_ptr<stream> curr;
    int num = 0;
    // The generation: renewed by every reset, never 0 and never repeated on one connection, so a
    // stream from an earlier generation can never pass for a current one.
    uint64_t key = 1;

    void attach(const std::shared_ptr<stream>& s);
    void remove(stream& s);
    void detach(std::shared_ptr<vyrna::db::Summary> sum, platform::Error err);
    void pause() { curr.reset(); }
    void resume(const std::shared_ptr<stream>& s) {
        if (!curr) curr = s;
    }
    void reset();
    bool isSafe(const stream& s) const { return s.key == key; }
    platform::Result<std::shared_ptr<stream>> getUnsafe(const idb::StreamHandle& h) const;
    // The stream behind a handle made here, or null; what the handle holds stays alive with it.
    stream* find(const idb::StreamHandle& h) const;
    std::shared_ptr<stream> make(int fetchSize) const { return std::make_shared<stream>(this, fetchSize); }
};

platform::Error invalidStreamHandle();

}  // namespace vyrna::internal::vorn
