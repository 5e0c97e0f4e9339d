// Test doubles for the pool and router tests: a scripted connection, a connect function that
// makes them, a settable clock and a logger that keeps its lines.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "driver/db/routingtable.h"
#include "driver/internal/db/connection.h"
#include "driver/log/logger.h"
#include "platform/base/format.h"

namespace vyrna::internal::pool::testing {

// The driver clock at a fixed point that tests move by hand; restored on destruction.
class FakeClock {
public:
    // Swaps the global idb::Now for a reader of ns_, so every driver call to Now sees this clock,
    // FakeConn's constructor included. The lambda captures this, so the FakeClock must outlive
    // every caller of Now while it is installed. Nested clocks must end in reverse order for the
    // first saved clock to come back.
    FakeClock() : saved_(idb::Now) {
        idb::Now = [this] { return idb::Time(std::chrono::nanoseconds(ns_.load())); };
    }
    ~FakeClock() { idb::Now = saved_; }
    // Advance and SetUnix write the counter that the installed Now reads, so other threads see the
    // change at once; SetUnix(1.5) stores 1'500'000'000 nanoseconds.
    void Advance(std::chrono::nanoseconds d) { ns_ += d.count(); }
    void SetUnix(double seconds) { ns_ = static_cast<int64_t>(seconds * 1e9); }
    idb::Time Now() const { return idb::Time(std::chrono::nanoseconds(ns_.load())); }

private:
    std::function<idb::Time()> saved_;
    // Atomic, so pool threads may read it while the test moves it.
    std::atomic<int64_t> ns_{1'000'000'000'000'000'000};
};

// A connection whose answers come from its public fields and which counts the pool's calls on it.
// Unscripted operations succeed with empty results, except Run and RunTx, which fail, and
// GetRoutingTable, which fails unless routingTable is set. It also implements DatabaseSelector,
// which Pool::OnVyrnaError looks for through dynamic_cast.
class FakeConn final : public idb::Connection, public idb::DatabaseSelector {
public:
    // Birth and idle times are both read from idb::Now here, so a FakeClock made beforehand
    // decides them; ids read "conn-" plus the number given.
    FakeConn(std::string server, int id) : server_(std::move(server)), id_("conn-" + std::to_string(id)) {
        birth_ = idle_ = idb::Now();
    }

    // Scripted behaviour.
    std::atomic<bool> alive{true};
    std::atomic<bool> ssr{false};
    // Make the matching call mark the connection dead; Pool::Return reads IsAlive again after
    // Reset, so dieOnReset sends a returned connection to be closed.
    std::atomic<bool> dieOnReset{false};
    std::atomic<bool> dieOnForceReset{false};
    // ReAuth returns it as it stands, so leaving it default-constructed reports no error.
    platform::Error reAuthErr;
    // When set, GetRoutingTable forwards the requested database to it; when unset, that call
    // fails.
    std::function<platform::Result<std::shared_ptr<vyrna::db::RoutingTable>>(const std::string& database)> routingTable;
    idb::CurrentAuth currentAuth;
    std::string database;

    // What happened.
    std::atomic<int> closes{0}, resets{0}, forceResets{0}, reAuths{0}, resetAuths{0}, routingRequests{0};
    // Set while a borrower holds it; a second holder at once is a lending fault.
    std::atomic<int> holders{0};
    std::atomic<bool> doubleLent{false};
    // fetch_add yields the count before this call, so a second Acquire before the matching Release
    // sets doubleLent, which nothing here clears.
    void Acquire() {
        if (holders.fetch_add(1) != 0) doubleLent = true;
    }
    void Release() { holders.fetch_sub(1); }

    // SetBirth also moves the idle time, so an aged connection looks idle since its birth; SetIdle
    // moves only the idle time.
    void SetBirth(idb::Time t) { birth_ = idle_ = t; }
    void SetIdle(idb::Time t) { idle_ = t; }

    idb::Time Birthdate() const override { return birth_; }
    std::string Bookmark() const override { return ""; }
    platform::Error Buffer(const platform::Context&, const idb::StreamHandle&) override { return {}; }
    // Counts and marks the connection dead, so IsAlive turns false once the pool has closed it.
    void Close(const platform::Context&) override {
        closes++;
        alive = false;
    }
    std::string ConnId() const override { return id_; }
    platform::Error Connect(const platform::Context&, int, const idb::ReAuthToken&, const std::string&,
                            const std::optional<idb::RoutingContext>&, const idb::NotificationConfig&) override {
        return {};
    }
    platform::Result<std::shared_ptr<vyrna::db::Summary>> Consume(const platform::Context&,
                                                                 const idb::StreamHandle&) override {
        return std::shared_ptr<vyrna::db::Summary>();
    }
    void ForceReset(const platform::Context&) override {
        forceResets++;
        if (dieOnForceReset) alive = false;
    }
    idb::CurrentAuth GetCurrentAuth() const override { return currentAuth; }
    platform::Result<std::shared_ptr<vyrna::db::RoutingTable>> GetRoutingTable(const platform::Context&,
                                                                               const idb::RoutingContext&,
                                                                               const std::vector<std::string>&,
                                                                               const std::string& database,
                                                                               const std::string&) override {
        // Counted whether or not a table is scripted.
        routingRequests++;
        if (routingTable) return routingTable(database);
        return platform::NewError("no routing table scripted");
    }
    bool HasFailed() const override { return false; }
    idb::Time IdleDate() const override { return idle_; }
    bool IsAlive() const override { return alive; }
    bool IsSsrEnabled() const override { return ssr; }
    platform::Result<std::vector<std::string>> Keys(const idb::StreamHandle&) override {
        return std::vector<std::string>{};
    }
    idb::NextResult Next(const platform::Context&, const idb::StreamHandle&) override { return {}; }
    platform::Error ReAuth(const platform::Context&, const idb::ReAuthToken&) override {
        reAuths++;
        return reAuthErr;
    }
    void Reset(const platform::Context&) override {
        resets++;
        if (dieOnReset) alive = false;
    }
    // Only counted, so tests can see which connections had their auth reset.
    void ResetAuth() override { resetAuths++; }
    platform::Result<idb::StreamHandle> Run(const platform::Context&, const idb::Command&, const idb::TxConfig&) override {
        return platform::NewError("not scripted");
    }
    platform::Result<idb::StreamHandle> RunTx(const platform::Context&, idb::TxHandle, const idb::Command&) override {
        return platform::NewError("not scripted");
    }
    std::string ServerName() const override { return server_; }
    std::string ServerVersion() const override { return "Fake/1.0"; }
    void SetVornLogger(log::VornLogger*) override {}
    void SetPinHomeDatabaseCallback(idb::PinHomeDatabaseCallback) override {}
    void Telemetry(int, std::function<void()>) override {}
    platform::Result<idb::TxHandle> TxBegin(const platform::Context&, const idb::TxConfig&, bool) override {
        return idb::TxHandle(1);
    }
    platform::Error TxCommit(const platform::Context&, idb::TxHandle) override { return {}; }
    platform::Error TxRollback(const platform::Context&, idb::TxHandle) override { return {}; }
    idb::ProtocolVersion Version() const override { return {5, 8}; }
    // Database and SelectDatabase share the public database field, so a test can set it directly
    // or through the selector.
    std::string Database() const override { return database; }
    void SelectDatabase(const std::string& name) override { database = name; }

private:
    std::string server_, id_;
    idb::Time birth_, idle_;
};

// Makes FakeConns; per-address failures and hooks are set before use.
class FakeConnector {
public:
    // fail returns a non-empty error to refuse an address; setup adjusts each new FakeConn before
    // the pool receives it.
    std::function<platform::Error(const std::string& address)> fail;
    std::function<void(FakeConn&)> setup;

    // Records every address tried, refused ones included, before consulting fail. Ids come from
    // count_, which only successful connects raise, so the first connection made is conn-1 even
    // after refusals. Each connection is kept in made_ as well as returned, so tests still reach
    // it as a FakeConn.
    platform::Result<std::shared_ptr<idb::Connection>> Connect(const platform::Context&, const std::string& address,
                                                              const idb::ReAuthToken&, idb::ConnectionErrorListener*,
                                                              log::VornLogger*) {
        {
            std::lock_guard l(mu_);
            attempts_.push_back(address);
        }
        if (fail)
            if (auto err = fail(address)) return err;
        auto c = std::make_shared<FakeConn>(address, ++count_);
        // setup runs without mu_ held, so it may call Attempts or Made.
        if (setup) setup(*c);
        std::lock_guard l(mu_);
        made_.push_back(c);
        return std::shared_ptr<idb::Connection>(c);
    }

    // Attempts and Made return copies taken under the lock, so a test can walk them while connects
    // go on in other threads.
    std::vector<std::string> Attempts() const {
        std::lock_guard l(mu_);
        return attempts_;
    }
    std::vector<std::shared_ptr<FakeConn>> Made() const {
        std::lock_guard l(mu_);
        return made_;
    }

private:
    mutable std::mutex mu_;
    std::atomic<int> count_{0};
    std::vector<std::string> attempts_;
    std::vector<std::shared_ptr<FakeConn>> made_;
};

// Keeps each message as one line, "<level> <name>: <text>", for tests to search; the log id
// argument is dropped.
class RecordingLogger final : public log::Logger {
public:
    void Debugf(std::string_view name, std::string_view, std::string_view msg, const log::Args& a) override {
        add("debug", name, msg, a);
    }
    // Stores the error's own message rather than a formatted template.
    void Error(std::string_view name, std::string_view, const platform::Error& err) override {
        std::lock_guard l(mu_);
        lines_.push_back("error " + std::string(name) + ": " + err.Message());
    }
    void Infof(std::string_view name, std::string_view, std::string_view msg, const log::Args& a) override {
        add("info", name, msg, a);
    }
    void Warnf(std::string_view name, std::string_view, std::string_view msg, const log::Args& a) override {
        add("warn", name, msg, a);
    }
    std::vector<std::string> Lines() const {
        std::lock_guard l(mu_);
        return lines_;
    }
    // Has and Count search a copy of the lines by substring; Count counts matching lines, so a
    // line holding the text twice counts once.
    bool Has(std::string_view text) const {
        for (const auto& l : Lines())
            if (l.find(text) != std::string::npos) return true;
        return false;
    }
    int Count(std::string_view text) const {
        int n = 0;
        for (const auto& l : Lines())
            if (l.find(text) != std::string::npos) n++;
        return n;
    }

private:
    // Formats before taking the lock, so only the push happens under mu_.
    void add(const char* level, std::string_view name, std::string_view msg, const log::Args& a) {
        std::string text = platform::VSprintf(msg, a.data(), a.size());
        std::lock_guard l(mu_);
        lines_.push_back(std::string(level) + " " + std::string(name) + ": " + text);
    }
    mutable std::mutex mu_;
    std::vector<std::string> lines_;
};

}  // namespace vyrna::internal::pool::testing
