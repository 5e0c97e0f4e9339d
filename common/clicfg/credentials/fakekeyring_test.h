// An in-memory keyring for tests.
#pragma once

#include <gtest/gtest.h>

#include <map>
#include <set>
#include <string>
#include <vector>

#include "common/clicfg/credentials/credentials.h"

namespace common::clicfg::testing {

using namespace common::clicfg::credentials;

// An in-memory keyring whose answers can be made to fail.
struct FakeKeyring : KeyringProvider {
    std::map<std::string, std::string> items;
    std::set<std::string> failGet, failSet, failDelete;
    bool down = false;
    int setCalls = 0;
    int failSetCall = -1;  // the 1-based Set call that fails
    std::vector<std::string> deleted;

    platform::Error Delete(const std::string& svc, const std::string& key) override {
        EXPECT_EQ(svc, "vyrna-cli");
        if (down || failDelete.count(key)) return platform::NewError("keyring delete refused");
        deleted.push_back(key);
        if (!items.erase(key)) return ErrNotFound();
        return {};
    }
    platform::Result<std::string> Get(const std::string& svc, const std::string& key) override {
        EXPECT_EQ(svc, "vyrna-cli");
        if (down || failGet.count(key)) return platform::NewError("the collection is locked");
        auto it = items.find(key);
        if (it == items.end()) return ErrNotFound();
        return it->second;
    }
    platform::Error Set(const std::string& svc, const std::string& key, const std::string& value) override {
        EXPECT_EQ(svc, "vyrna-cli");
        if (down || failSet.count(key) || ++setCalls == failSetCall) return platform::NewError("no unlock");
        items[key] = value;
        return {};
    }
};

// Installs a fake keyring as the store's provider for the life of the guard.
struct ScopedKeyring {
    std::shared_ptr<FakeKeyring> fake = std::make_shared<FakeKeyring>();
    KeyringProviderPtr saved = defaultKeyring;
    ScopedKeyring() { defaultKeyring = fake; }
    ~ScopedKeyring() { defaultKeyring = saved; }
};

}  // namespace common::clicfg::testing
