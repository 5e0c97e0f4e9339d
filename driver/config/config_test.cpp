/*
 * Tests the built-in defaults and each rule of ValidateAndNormaliseConfig. Table cases each change
 * one default configuration, then check the returned message, that any refusal is a UsageError
 * and, where given, the normalised fields.
 */
#include "driver/config/config.h"

#include <gtest/gtest.h>

#include "driver/internal/errorutil/errors.h"

namespace vyrna::config {
namespace {

using namespace std::chrono_literals;

TEST(ConfigTest, DefaultsHoldTheDocumentedValues) {
    // Values are compared before validation, so these are the raw defaults, including the
    // unlimited liveness timeout.
    Config c = DefaultConfig();
    EXPECT_EQ(c.MaxTransactionRetryTime, 30s);
    EXPECT_EQ(c.MaxConnectionPoolSize, 100);
    EXPECT_EQ(c.MaxConnectionLifetime, 1h);
    EXPECT_EQ(c.ConnectionAcquisitionTimeout, 60s);
    EXPECT_EQ(c.ConnectionLivenessCheckTimeout, kMaxDuration);
    EXPECT_EQ(c.SocketConnectTimeout, 5s);
    EXPECT_TRUE(c.SocketKeepalive);
    // Only the version suffix of the user agent is checked.
    EXPECT_TRUE(c.UserAgent.ends_with("/6.0.0")) << c.UserAgent;
    EXPECT_EQ(c.FetchSize, 0);
    EXPECT_EQ(c.ReadBufferSize, 8192);
    EXPECT_FALSE(c.TelemetryDisabled);
    // An empty message means the defaults pass validation.
    EXPECT_EQ(ValidateAndNormaliseConfig(c).Message(), "");
}

TEST(ConfigTest, ValidationNormalisesOrRefuses) {
    // An empty wantErr means acceptance; check, when set, inspects the config after normalising,
    // and a null check skips that step.
    struct Case {
        std::string name;
        std::function<void(Config&)> set;
        std::string wantErr;
        std::function<bool(const Config&)> check;
    } cases[] = {
        {"negative pool size", [](Config& c) { c.MaxConnectionPoolSize = -1; }, "",
         [](const Config& c) { return c.MaxConnectionPoolSize == 2147483647; }},
        {"zero pool size", [](Config& c) { c.MaxConnectionPoolSize = 0; }, "Maximum connection pool cannot be 0", nullptr},
        {"negative retry time", [](Config& c) { c.MaxTransactionRetryTime = -1ns; },
         "Maximum transaction retry time cannot be smaller than 0", nullptr},
        {"retry time reported before pool size",
         [](Config& c) {
             // Both rules are broken at once; the retry time check runs first, so its message is
             // the one returned.
             c.MaxTransactionRetryTime = -1s;
             c.MaxConnectionPoolSize = 0;
         },
         "Maximum transaction retry time cannot be smaller than 0", nullptr},
        {"zero lifetime", [](Config& c) { c.MaxConnectionLifetime = 0ns; }, "",
         [](const Config& c) { return c.MaxConnectionLifetime == kMaxDuration; }},
        {"negative acquisition time-out", [](Config& c) { c.ConnectionAcquisitionTimeout = -5s; }, "",
         [](const Config& c) { return c.ConnectionAcquisitionTimeout == -1ns; }},
        {"zero acquisition time-out stays", [](Config& c) { c.ConnectionAcquisitionTimeout = 0ns; }, "",
         [](const Config& c) { return c.ConnectionAcquisitionTimeout == 0ns; }},
        {"negative liveness check", [](Config& c) { c.ConnectionLivenessCheckTimeout = -1ns; },
         "Connection liveness check timeout cannot be smaller than 0", nullptr},
        {"negative connect time-out", [](Config& c) { c.SocketConnectTimeout = -3s; }, "",
         [](const Config& c) { return c.SocketConnectTimeout == 0ns; }},
        {"categories and classifications both disabled",
         [](Config& c) {
             // The same name in both lists is refused because both lists are non-empty.
             c.NotificationsDisabledCategories = notifications::DisableCategories({"HINT"});
             c.NotificationsDisabledClassifications = notifications::DisableClassifications({"HINT"});
         },
         "Notifications cannot be disabled for both categories and classifications at the same time.", nullptr},
        {"none flags do not count",
         [](Config& c) {
             // Accepted: validation looks only at whether both lists hold entries, and this
             // category setting is expected to pass alongside a non-empty classification list.
             c.NotificationsDisabledCategories = notifications::DisableNoCategories();
             c.NotificationsDisabledClassifications = notifications::DisableClassifications({"HINT"});
         },
         "", nullptr},
    };
    for (const auto& c : cases) {
        // Each case starts from fresh defaults, so earlier cases leave no trace.
        Config cfg = DefaultConfig();
        c.set(cfg);
        platform::Error err = ValidateAndNormaliseConfig(cfg);
        EXPECT_EQ(err.Message(), c.wantErr) << c.name;
        if (err) {
            // Every refusal must be a UsageError, not just carry the right text.
            EXPECT_NE(err.As<internal::errorutil::UsageError>(), nullptr) << c.name;
        }
        if (c.check) {
            EXPECT_TRUE(c.check(cfg)) << c.name;
        }
    }
}

}  // namespace
}  // namespace vyrna::config
