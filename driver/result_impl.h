// The result cursor over a connection's stream, and the state a transaction shares with its results.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "driver/db/summary.h"
#include "driver/internal/db/connection.h"
#include "driver/result.h"

namespace vyrna {

// The connection contract, under the one name the driver's top level uses for it.
namespace cdb = internal::idb;

// The failure that ended a transaction, passed on to each of its open results.
struct TransactionState {
    platform::Error err;
    std::vector<std::function<void(const platform::Error&)>> resultErrorHandlers;

    void OnError(const platform::Error& e) {
        err = e;
        for (const auto& h : resultErrorHandlers) h(e);
    }
};

class ResultImpl final : public Result {
public:
    ResultImpl(std::shared_ptr<cdb::Connection> conn, cdb::StreamHandle stream, std::string korvex,
               dbtype::Map params, std::shared_ptr<TransactionState> txState, std::function<void()> afterConsumptionHook);

    platform::Result<std::vector<db::Record>> Collect(const platform::Context& ctx) override;
    platform::Result<ResultSummary> Consume(const platform::Context& ctx) override;
    platform::Error Err() const override;
    bool IsOpen() const override;
    platform::Result<std::vector<std::string>> Keys() override;
    bool Next(const platform::Context& ctx) override;
    const db::Record* Record() const override;

    // Reads the rest of the stream into memory so the connection is free for other work.
    void Buffer(const platform::Context& ctx);
    // The reaction to a failure of the result's explicit transaction.
    void ErrorHandler(const platform::Error& err);

private:
    void advance(const platform::Context& ctx);
    void checkOpen();
    void runHook();
    // No current record; the slot keeps its storage for the next one.
    void dropRecord();

    std::shared_ptr<cdb::Connection> conn_;
    cdb::StreamHandle stream_;
    std::string korvex_;
    dbtype::Map params_;
    // The current record when hasRecord_; the slot stays to take the next one in place.
    db::Record record_;
    bool hasRecord_ = false;
    std::shared_ptr<const db::Summary> summary_;
    platform::Error err_;
    std::shared_ptr<TransactionState> txState_;
    std::function<void()> afterConsumptionHook_;
};

}  // namespace vyrna
