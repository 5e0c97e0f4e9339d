// A pool and a router for session tests: the pool lends scripted connections and records what it
// was asked; the router answers with fixed addresses and a fixed home database.
#pragma once

#include <atomic>
#include <deque>
#include <memory>
#include <string>
#include <vector>

#include "driver/internal/testutil/fakeconn.h"
#include "driver/session_impl.h"

namespace vyrna::internal::testutil {

// Borrow records every call and lends the queued results in order. Once the queue is empty it
// makes a new FakeConnection named after the first requested server; at(0) throws
// std::out_of_range if the list is empty.
class FakePool : public SessionPool {
public:
    // One Borrow call: the server list it resolved, the wait flag, and whether the context had a
    // deadline.
    struct BorrowCall {
        std::vector<std::string> servers;
        bool wait = false;
        bool hadDeadline = false;
    };
    // One per Borrow; none left = a fresh FakeConnection to the first server.
    std::deque<platform::Result<ConnPtr>> lend;
    std::vector<BorrowCall> borrows;
    std::vector<ConnPtr> returned;
    // Counts CleanUp calls.
    std::atomic<int> cleanUps{0};

    platform::Result<ConnPtr> Borrow(const platform::Context& ctx, const ServerNames& servers, bool wait,
                                     log::VornLogger*, std::chrono::nanoseconds, const cdb::ReAuthToken&) override {
        // servers() is called once here and its result stored before anything is lent.
        borrows.push_back({servers(), wait, ctx.Deadline().has_value()});
        if (lend.empty()) return ConnPtr(std::make_shared<FakeConnection>(borrows.back().servers.at(0)));
        auto next = lend.front();
        lend.pop_front();
        return next;
    }
    void CleanUp(const platform::Context&) override { cleanUps++; }
    // Return resets the connection, clearing its bookmark and database, before keeping it; the
    // lend queue is not touched, so it is not lent again.
    void Return(const platform::Context& ctx, const ConnPtr& conn) override {
        conn->Reset(ctx);
        returned.push_back(conn);
    }
};

// Answers every lookup with the fixed readers or writers lists and records each DatabaseSelection
// it was asked about.
class FakeRouter : public SessionRouter {
public:
    std::vector<std::string> readers{"reader:7687"}, writers{"writer:7687"};
    std::string homeDatabase = "home";
    // Named to the update callback of a refresh for a guessed database, when not empty.
    std::string refreshedDatabase;
    std::vector<DatabaseSelection> selections;
    int defaultDbCalls = 0;
    std::atomic<int> cleanUps{0};

    platform::Result<std::vector<std::string>> GetOrUpdateReaders(const platform::Context&, const BookmarksFunc&,
                                                                  const DatabaseSelection& s, const cdb::ReAuthToken&,
                                                                  log::VornLogger*, const TableUpdatedFunc& cb) override {
        return answer(s, cb, readers);
    }
    platform::Result<std::vector<std::string>> GetOrUpdateWriters(const platform::Context&, const BookmarksFunc&,
                                                                  const DatabaseSelection& s, const cdb::ReAuthToken&,
                                                                  log::VornLogger*, const TableUpdatedFunc& cb) override {
        return answer(s, cb, writers);
    }
    // Always returns homeDatabase, counting each call.
    platform::Result<std::string> GetNameOfDefaultDatabase(const platform::Context&, const std::vector<std::string>&,
                                                           const std::string&, const cdb::ReAuthToken&, log::VornLogger*) override {
        defaultDbCalls++;
        return homeDatabase;
    }
    // Invalidations are ignored, so the lists stay as the test set them.
    void Invalidate(const std::string&) override {}
    void InvalidateServer(const std::string&) override {}
    void InvalidateWriter(const std::string&, const std::string&) override {}
    void CleanUp() override { cleanUps++; }

private:
    // The callback fires only for a home-database guess that has a callback, and only when
    // refreshedDatabase is set; the server list is returned unchanged either way.
    platform::Result<std::vector<std::string>> answer(const DatabaseSelection& s, const TableUpdatedFunc& cb,
                                                      const std::vector<std::string>& servers) {
        selections.push_back(s);
        if (s.IsHomeDbGuess && cb && !refreshedDatabase.empty()) cb(refreshedDatabase);
        return servers;
    }
};

}  // namespace vyrna::internal::testutil
