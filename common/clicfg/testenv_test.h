// Test helpers: a fake environment and a throw-away configuration root.
#pragma once

#include <map>
#include <string>

#include "common/clicfg/clicfg.h"

namespace common::clicfg::testing {

// Replaces the settings' environment reader with a fixed map for the life of the guard.
struct FakeEnv {
    std::map<std::string, std::string> vars;
    decltype(lookupEnv) saved = lookupEnv;
    explicit FakeEnv(std::map<std::string, std::string> v = {}) : vars(std::move(v)) {
        lookupEnv = [this](const std::string& n) -> std::optional<std::string> {
            auto it = vars.find(n);
            if (it == vars.end()) return std::nullopt;
            return it->second;
        };
    }
    ~FakeEnv() { lookupEnv = saved; }
};

inline const std::string kRoot = "/home/tester/.config";
inline const std::string kDir = kRoot + "/vyrna/cli";
inline const std::string kConfigPath = kDir + "/config.json";
inline const std::string kCredsPath = kDir + "/credentials.json";

}  // namespace common::clicfg::testing
