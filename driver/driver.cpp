/*
 * Builds and runs the driver object. NewDriver parses the URI and applies the configurers to a
 * copy of the defaults, then validates them. It then fills a DriverImpl: a connector set from the
 * target and config, a home-database cache of 1000 entries, and a pool whose connect function uses
 * a copy of that connector. For routing URIs it adds a Router registered with the pool, and for
 * direct URIs a DirectRouter. No connection is opened here. NewSession picks a token source and,
 * under mut_, hands config, router, pool, cache and log to SessionImpl. Close clears the pool
 * under the same lock.
 */
#include "driver/driver.h"

#include <mutex>

#include "driver/auth/auth.h"
#include "driver/internal/connector/connector.h"
#include "driver/internal/errorutil/errors.h"
#include "driver/internal/homedb/homedb.h"
#include "driver/internal/pool/pool.h"
#include "driver/internal/router/router.h"
#include "driver/session_impl.h"
#include "driver/target.h"
#include "platform/base/format.h"

namespace vyrna {

namespace {

// The URI's address as the resolver sees it.
class UrlAddress final : public config::ServerAddress {
public:
    // Host and port are read from the URL once, when the resolver call builds this object.
    explicit UrlAddress(const internal::url::URL& u) : host_(u.Hostname()), port_(u.Port()) {}
    std::string Hostname() const override { return host_; }
    std::string Port() const override { return port_; }

private:
    std::string host_, port_;
};

// The driver's pool as sessions see it.
class PoolAdapter final : public SessionPool {
public:
    explicit PoolAdapter(std::shared_ptr<internal::pool::Pool> pool) : pool_(std::move(pool)) {}
    platform::Result<ConnPtr> Borrow(const platform::Context& ctx, const ServerNames& servers, bool wait,
                                     log::VornLogger* vornLogger, std::chrono::nanoseconds livenessCheckTimeout,
                                     const cdb::ReAuthToken& auth) override {
        return pool_->Borrow(ctx, servers, wait, vornLogger, livenessCheckTimeout, auth);
    }
    void CleanUp(const platform::Context& ctx) override { pool_->CleanUp(ctx); }
    void Return(const platform::Context& ctx, const ConnPtr& conn) override { pool_->Return(ctx, conn); }
    // Not part of SessionPool (no override), so only the driver, through its own Close, can shut
    // the pool.
    void Close(const platform::Context& ctx) { pool_->Close(ctx); }

private:
    std::shared_ptr<internal::pool::Pool> pool_;
};

// Constructed with target, config and token manager only; NewDriver fills the remaining fields
// before the object is returned, and mut_ guards only pool_ afterwards.
class DriverImpl final : public Driver {
public:
    DriverImpl(vyrna::Target target, std::shared_ptr<const config::Config> cfg, std::shared_ptr<auth::TokenManager> auth)
        : target_(std::move(target)), config_(std::move(cfg)), auth_(std::move(auth)) {}

    platform::Error Close(const platform::Context& ctx) override {
        std::lock_guard lock(mut_);
        if (!pool_) return nullptr;
        // Moving pool_ out under the lock makes any later Close return at once and any later
        // NewSession refuse, so the pool is closed and "Closed" logged just once.
        auto pool = std::move(pool_);
        pool->Close(ctx);
        log_->Infof("driver", logId_, "Closed", {});
        return nullptr;
    }

    bool IsEncrypted() const override { return !target_.SkipEncryption; }

    SessionPtr NewSession(const platform::Context& ctx, const SessionConfig& config) override {
        // The token source is settled before taking the lock: a session's own Auth is copied into
        // a fresh Token and marked FromSession, otherwise the driver-wide manager is shared.
        cdb::ReAuthToken auth;
        if (config.Auth) {
            auth.Manager = std::make_shared<auth::Token>(*config.Auth);
            auth.FromSession = true;
        } else {
            auth.Manager = auth_;
        }
        auth.ForceReAuth = config.forceReAuth;
        std::lock_guard lock(mut_);
        // A closed driver still returns a session rather than null. Its Run, ExecuteRead and Close
        // all report this UsageError message, as the tests check.
        if (!pool_)
            return std::make_shared<ErroredSession>(
                platform::MakeError<internal::errorutil::UsageError>("Trying to create session on closed driver"));
        // pool_ is read under the same lock Close takes, so the check above and this use see the
        // same pool.
        return SessionImpl::New(ctx, {config_, router_, pool_, cache_, log_}, auth, config);
    }

    // Gives the full URL text, whereas the log lines use the bare Address.
    std::string Target() const override { return target_.Url.String(); }

    // Filled by NewDriver.
    vyrna::Target target_;
    std::shared_ptr<const config::Config> config_;
    std::shared_ptr<PoolAdapter> pool_;  // absent once closed
    std::mutex mut_;
    // Serves as a template: NewDriver copies it into the pool's connect function, so changes made
    // after that copy never reach the pool.
    internal::connector::Connector connector_;
    std::shared_ptr<SessionRouter> router_;
    std::string logId_;
    std::shared_ptr<log::Logger> log_;
    std::shared_ptr<auth::TokenManager> auth_;
    std::shared_ptr<internal::homedb::Cache> cache_;
};

}  // namespace

std::shared_ptr<auth::Token> NoAuth() { return std::make_shared<auth::Token>(dbtype::Map{{"scheme", dbtype::Value("none")}}); }

std::shared_ptr<auth::Token> BasicAuth(const std::string& username, const std::string& password, const std::string& realm) {
    dbtype::Map m{{"scheme", dbtype::Value("basic")},
                  {"principal", dbtype::Value(username)},
                  {"credentials", dbtype::Value(password)}};
    // realm is added only when non-empty, so BasicAuth("neo", "secret") holds exactly three
    // entries.
    if (!realm.empty()) m.Set("realm", dbtype::Value(realm));
    return std::make_shared<auth::Token>(std::move(m));
}

platform::Result<DriverPtr> NewDriver(std::string_view uri, std::shared_ptr<auth::TokenManager> auth,
                                      const std::vector<Configurer>& configurers) {
    auto target = ParseTarget(uri);
    if (!target.ok()) return target.error();

    auto cfg = std::make_shared<config::Config>(config::DefaultConfig());
    // Configurers run in order on one Config, so a later one overrides an earlier one; empty
    // std::function entries are skipped.
    for (const auto& configure : configurers)
        if (configure) configure(*cfg);
    // Validation runs after every configurer, so combinations are judged; with a retry time of -1s
    // and a pool size of 0, the test expects the retry-time message.
    if (auto err = config::ValidateAndNormaliseConfig(*cfg)) return err;
    if (!auth) auth = NoAuth();

    auto d = std::make_shared<DriverImpl>(std::move(target).value(), cfg, std::move(auth));
    // A Void logger stands in when none is configured, so every later log_->Infof call has a
    // target.
    d->log_ = cfg->Log ? cfg->Log : std::make_shared<log::Void>();
    d->logId_ = log::NewId();
    const std::string address = d->target_.Address;

    auto& conn = d->connector_;
    conn.SkipEncryption = d->target_.SkipEncryption;
    conn.SkipVerify = d->target_.SkipVerify;
    conn.Network = d->target_.Network;
    conn.Log = d->log_;
    conn.LogId = d->logId_;
    conn.RoutingContext = d->target_.RoutingContext;
    conn.Config = *cfg;
    conn.Notifications = {cfg->NotificationsMinSeverity, cfg->NotificationsDisabledCategories,
                          cfg->NotificationsDisabledClassifications};

    // A failure to make the cache aborts driver creation before any pool exists.
    auto cache = internal::homedb::NewCache(1000);
    if (!cache.ok()) return cache.error();
    d->cache_ = std::shared_ptr<internal::homedb::Cache>(std::move(cache).value());

    internal::pool::Config poolCfg{cfg->MaxConnectionPoolSize, cfg->MaxConnectionLifetime};
    // The lambda captures this copy by value, so the pool connects with the settings fixed here
    // and holds no pointer into the DriverImpl.
    auto connector = d->connector_;
    auto pool = std::make_shared<internal::pool::Pool>(
        poolCfg,
        [connector](const platform::Context& ctx, const std::string& addr, const cdb::ReAuthToken& a,
                    cdb::ConnectionErrorListener* listener, log::VornLogger* vornLogger) {
            return connector.Connect(ctx, addr, a, listener, vornLogger);
        },
        d->log_, d->logId_, d->cache_);
    d->pool_ = std::make_shared<PoolAdapter>(pool);

    // Only routing URIs get a Router tied to the pool; a direct URI always dials the one address.
    if (d->target_.Routing) {
        std::function<std::vector<std::string>()> getRouters;
        if (cfg->AddressResolver) {
            getRouters = [resolver = cfg->AddressResolver, url = d->target_.Url] {
                std::vector<std::string> out;
                // Null entries from the resolver are dropped, and each remaining address is joined
                // as host:port, so "db" and "7687" become "db:7687".
                for (const auto& a : resolver(UrlAddress(url)))
                    if (a) out.push_back(a->Hostname() + ":" + a->Port());
                return out;
            };
        }
        // Made with a raw new so the custom deleter below can unregister it from the pool before
        // freeing it.
        auto* routing = new internal::router::Router(address, getRouters, *d->target_.RoutingContext, *pool,
                                                     cfg->ConnectionLivenessCheckTimeout, d->log_, d->logId_);
        // The router borrows from the pool by reference: the pool outlives it and forgets it first.
        d->router_ = std::shared_ptr<internal::router::Router>(routing, [pool](internal::router::Router* r) {
            // Clearing the pool's pointer first means the pool never calls into a freed router;
            // the captured pool shared_ptr keeps the pool alive until then.
            pool->SetRouter(nullptr);
            delete r;
        });
        // The pool is told of the router only once a shared_ptr with the unregistering deleter
        // owns it.
        pool->SetRouter(routing);
    } else {
        // The direct router invalidates nothing, so the pool is given none.
        d->router_ = std::make_shared<DirectRouter>(address);
    }
    d->log_->Infof("driver", d->logId_, "Created { target: %s }", {address});
    return DriverPtr(d);
}

}  // namespace vyrna
