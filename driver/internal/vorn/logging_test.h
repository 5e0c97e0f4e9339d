// Test support: a logger that keeps every line it is given, filled in.
#pragma once

#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "driver/log/logger.h"
#include "platform/base/format.h"

namespace vyrna::internal::vorn::vorntest {

struct Line {
    std::string level, name, id, text;
};

// Stores every call, whatever its level, as a Line with level, logger name, id and formatted text,
// all under one mutex.
class RecordingLogger final : public log::Logger {
public:
    void Debugf(std::string_view n, std::string_view id, std::string_view m, const log::Args& a) override {
        add("debug", n, id, platform::VSprintf(m, a.data(), a.size()));
    }
    void Error(std::string_view n, std::string_view id, const platform::Error& e) override {
        add("error", n, id, e.Message());
    }
    void Infof(std::string_view n, std::string_view id, std::string_view m, const log::Args& a) override {
        add("info", n, id, platform::VSprintf(m, a.data(), a.size()));
    }
    void Warnf(std::string_view n, std::string_view id, std::string_view m, const log::Args& a) override {
        add("warn", n, id, platform::VSprintf(m, a.data(), a.size()));
    }
    // True only when some line matches both the level and the whole text exactly.
    bool Has(const std::string& level, const std::string& text) const {
        std::lock_guard l(mu_);
        for (auto& x : lines)
            if (x.level == level && x.text == text) return true;
        return false;
    }
    // The first line with this text, or null.
    const Line* Find(const std::string& text) const {
        std::lock_guard l(mu_);
        // The returned pointer points into lines and stays valid only until a later add grows the
        // vector.
        for (auto& x : lines)
            if (x.text == text) return &x;
        return nullptr;
    }
    std::vector<Line> lines;

private:
    void add(std::string level, std::string_view n, std::string_view id, std::string text) {
        std::lock_guard l(mu_);
        lines.push_back({std::move(level), std::string(n), std::string(id), std::move(text)});
    }
    // mutable so that the const Has and Find can still lock it.
    mutable std::mutex mu_;
};

}  // namespace vyrna::internal::vorn::vorntest
