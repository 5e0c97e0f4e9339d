// A scripted Connection for driver unit tests: each Run or RunTx takes the next scripted stream,
// every call is written to a log, and the failures of BEGIN and COMMIT can be queued.
#pragma once

#include <deque>
#include <memory>
#include <string>
#include <vector>

#include "driver/db/summary.h"
#include "driver/internal/db/connection.h"
#include "driver/result_impl.h"

namespace vyrna::internal::testutil {

// One scripted result: the keys, then the rows in order, then either the summary or failure.
// summary starts as an empty Summary, so it is never null unless a test sets it so.
struct FakeStream {
    std::vector<std::string> keys;
    std::vector<dbtype::List> rows;
    std::shared_ptr<vyrna::db::Summary> summary = std::make_shared<vyrna::db::Summary>();
    // Given after the rows instead of the summary.
    platform::Error failure;
};

// A connection of protocol 3: no database selection.
class FakeV3Connection : public cdb::Connection {
public:
    // ServerName reports this name; FakePool passes in the first server it was asked for.
    explicit FakeV3Connection(std::string server = "fake:7687") : server_(std::move(server)) {}

    // Script.
    std::deque<platform::Result<FakeStream>> runs;  // one per Run or RunTx; none left = an empty stream
    // Each TxBegin or TxCommit takes one queued entry; a null entry lets that call succeed, so a
    // test can fail only the second BEGIN.
    std::deque<platform::Error> beginErrors, commitErrors;
    // The bookmark that Bookmark reports after each successful COMMIT, until Reset clears it.
    std::string bookmarkAfterCommit = "bm";
    // alive backs IsAlive and is cleared by Close; ssr and failed are only reported back.
    bool alive = true, ssr = false, failed = false;
    // When true, a queued COMMIT error also marks the connection dead.
    bool dieOnCommitFailure = false;
    // Named by BEGIN or RUN answers through the pin callback, when not empty.
    std::string pinDatabase;
    // One entry per call in call order, such as "RUN <Korvex>", "BEGIN sync", "COMMIT" or "RESET".
    std::vector<std::string> log;
    // Filled by both Run and TxBegin; RunTx adds nothing here.
    std::vector<cdb::TxConfig> txConfigs;
    // Every command from Run and RunTx, including those whose scripted entry fails.
    std::vector<cdb::Command> commands;

    // cdb::Connection
    cdb::Time Birthdate() const override { return {}; }
    // bookmark_ is set by a successful commit or by finishing a stream whose summary carries a
    // bookmark.
    std::string Bookmark() const override { return bookmark_; }
    // Buffer only marks the stream; the rows stay where they are, so Next and Consume behave the
    // same afterwards. It logs and succeeds even for an unknown handle.
    platform::Error Buffer(const platform::Context&, const cdb::StreamHandle& s) override {
        auto* st = get(s);
        log.push_back("BUFFER");
        if (st) st->buffered = true;
        return nullptr;
    }
    void Close(const platform::Context&) override {
        log.push_back("CLOSE");
        alive = false;
    }
    std::string ConnId() const override { return "fake-conn"; }
    platform::Error Connect(const platform::Context&, int, const cdb::ReAuthToken&, const std::string&,
                            const std::optional<cdb::RoutingContext>&, const cdb::NotificationConfig&) override {
        return nullptr;
    }
    // Consume skips the remaining rows by moving pos to the end, then returns the scripted failure
    // if there is one. Otherwise it finishes the stream, applying its bookmark once, and returns
    // the same summary on every later call.
    platform::Result<std::shared_ptr<vyrna::db::Summary>> Consume(const platform::Context&, const cdb::StreamHandle& s) override {
        log.push_back("CONSUME");
        auto* st = get(s);
        if (!st) return platform::NewError("invalid stream handle");
        st->pos = st->data.rows.size();
        if (st->data.failure) return st->data.failure;
        finish(*st);
        return st->data.summary;
    }
    void ForceReset(const platform::Context&) override { log.push_back("FORCERESET"); }
    cdb::CurrentAuth GetCurrentAuth() const override { return {}; }
    platform::Result<std::shared_ptr<vyrna::db::RoutingTable>> GetRoutingTable(const platform::Context&, const cdb::RoutingContext&,
                                                                               const std::vector<std::string>&, const std::string&,
                                                                               const std::string&) override {
        return platform::NewError("no routing on a fake connection");
    }
    bool HasFailed() const override { return failed; }
    cdb::Time IdleDate() const override { return {}; }
    bool IsAlive() const override { return alive; }
    bool IsSsrEnabled() const override { return ssr; }
    // Returns the keys exactly as scripted.
    platform::Result<std::vector<std::string>> Keys(const cdb::StreamHandle& s) override {
        auto* st = get(s);
        if (!st) return platform::NewError("invalid stream handle");
        return st->data.keys;
    }
    // Rows come first, then the failure or the summary. With two rows and no failure, calls one
    // and two return records; call three returns the summary and applies its bookmark; later calls
    // return the summary again.
    cdb::NextResult Next(const platform::Context&, const cdb::StreamHandle& s) override {
        cdb::NextResult r;
        auto* st = get(s);
        if (!st) {
            r.err = platform::NewError("invalid stream handle");
        } else if (st->pos < st->data.rows.size()) {
            // Every record shares the stream's single key list.
            r.record = vyrna::db::Record{st->data.rows[st->pos++], st->keys};
        } else if (st->data.failure) {
            r.err = st->data.failure;
        } else {
            finish(*st);
            r.summary = st->data.summary;
        }
        return r;
    }
    platform::Error ReAuth(const platform::Context&, const cdb::ReAuthToken&) override { return nullptr; }
    // Reset clears the bookmark and the selected database but keeps the log, so a pooled return
    // shows up as "RESET".
    void Reset(const platform::Context&) override {
        log.push_back("RESET");
        bookmark_.clear();
        database_.clear();
    }
    void ResetAuth() override {}
    // Run records the transaction config, then shares the scripted path with RunTx.
    platform::Result<cdb::StreamHandle> Run(const platform::Context& ctx, const cdb::Command& cmd, const cdb::TxConfig& tx) override {
        txConfigs.push_back(tx);
        return run(ctx, "RUN " + cmd.Korvex, cmd);
    }
    // The transaction handle is ignored, so any handle is accepted.
    platform::Result<cdb::StreamHandle> RunTx(const platform::Context& ctx, cdb::TxHandle, const cdb::Command& cmd) override {
        return run(ctx, "RUNTX " + cmd.Korvex, cmd);
    }
    std::string ServerName() const override { return server_; }
    std::string ServerVersion() const override { return "Vyrna/5.0.0"; }
    void SetVornLogger(log::VornLogger*) override {}
    void SetPinHomeDatabaseCallback(cdb::PinHomeDatabaseCallback cb) override { pin_ = std::move(cb); }
    // onSuccess is called synchronously, before Telemetry returns.
    void Telemetry(int api, std::function<void()> onSuccess) override {
        log.push_back("TELEMETRY " + std::to_string(api));
        if (onSuccess) onSuccess();
    }
    // The log and config are recorded before the error queue is checked, so a failed BEGIN still
    // appears in both.
    platform::Result<cdb::TxHandle> TxBegin(const platform::Context& ctx, const cdb::TxConfig& tx, bool sync) override {
        log.push_back(sync ? "BEGIN sync" : "BEGIN");
        txConfigs.push_back(tx);
        if (!beginErrors.empty()) {
            auto e = beginErrors.front();
            beginErrors.pop_front();
            if (e) return e;
        }
        // The pin callback fires only when BEGIN succeeds.
        if (!pinDatabase.empty() && pin_) pin_(ctx, pinDatabase);
        // Handles count 1, 2, 3 over the connection's lifetime.
        return cdb::TxHandle(++tx_);
    }
    platform::Error TxCommit(const platform::Context&, cdb::TxHandle) override {
        log.push_back("COMMIT");
        if (!commitErrors.empty()) {
            auto e = commitErrors.front();
            commitErrors.pop_front();
            if (e) {
                if (dieOnCommitFailure) alive = false;
                return e;
            }
        }
        // A failed COMMIT returns before this line, so it leaves the bookmark unchanged.
        bookmark_ = bookmarkAfterCommit;
        return nullptr;
    }
    platform::Error TxRollback(const platform::Context&, cdb::TxHandle) override {
        log.push_back("ROLLBACK");
        return nullptr;
    }
    cdb::ProtocolVersion Version() const override { return {3, 0}; }

protected:
    // database_ is protected so that FakeConnection's Database and SelectDatabase share the field
    // that Reset clears.
    std::string database_;

private:
    // The concrete object behind each handle: pos indexes the next row, and finished makes the
    // bookmark update happen at most once.
    struct Stream : cdb::StreamRef {
        FakeStream data;
        vyrna::db::Keys keys;
        size_t pos = 0;
        bool buffered = false, finished = false;
    };
    // Yields null for an empty handle or for one whose object is not this fake's Stream.
    Stream* get(const cdb::StreamHandle& s) { return dynamic_cast<Stream*>(s.get()); }
    void finish(Stream& st) {
        if (st.finished) return;
        st.finished = true;
        if (!st.data.summary->Bookmark.empty()) bookmark_ = st.data.summary->Bookmark;
    }
    // The call is logged and its command kept before the script is read. An empty queue yields an
    // empty stream with the default summary; a scripted error returns at once, with no stream and
    // no pin callback.
    platform::Result<cdb::StreamHandle> run(const platform::Context& ctx, std::string entry, const cdb::Command& cmd) {
        log.push_back(std::move(entry));
        commands.push_back(cmd);
        FakeStream data;
        if (!runs.empty()) {
            auto next = runs.front();
            runs.pop_front();
            if (!next.ok()) return next.error();
            data = next.value();
        }
        if (!pinDatabase.empty() && pin_) pin_(ctx, pinDatabase);
        auto st = std::make_shared<Stream>();
        // The scripted keys are copied once into a shared const list for the records.
        st->keys = std::make_shared<const std::vector<std::string>>(data.keys);
        st->data = std::move(data);
        return cdb::StreamHandle(st);
    }

    std::string server_, bookmark_;
    cdb::PinHomeDatabaseCallback pin_;
    uint64_t tx_ = 0;
};

// A connection that can name its database (protocol 4 and later).
class FakeConnection : public FakeV3Connection, public cdb::DatabaseSelector {
public:
    using FakeV3Connection::FakeV3Connection;
    // Reports protocol 5.8, together with the DatabaseSelector interface.
    cdb::ProtocolVersion Version() const override { return {5, 8}; }
    std::string Database() const override { return database_; }
    // Logged as "SELECT <name>"; Reset empties database_ again.
    void SelectDatabase(const std::string& database) override {
        log.push_back("SELECT " + database);
        database_ = database;
    }
};

}  // namespace vyrna::internal::testutil
