// A logger that keeps every line, formatted, for tests.
#pragma once

#include <mutex>
#include <string>
#include <vector>

#include "driver/log/logger.h"

namespace vyrna::internal::testutil {

// Each level formats its message with its arguments and appends "level name: text" under the
// mutex; the second string_view argument is ignored.
class RecordingLogger : public log::Logger {
public:
    void Debugf(std::string_view name, std::string_view, std::string_view msg, const log::Args& args) override {
        add("debug", name, platform::VSprintf(msg, args.data(), args.size()));
    }
    // Errors are logged with their message text and no formatting.
    void Error(std::string_view name, std::string_view, const platform::Error& err) override {
        add("error", name, err.Message());
    }
    void Infof(std::string_view name, std::string_view, std::string_view msg, const log::Args& args) override {
        add("info", name, platform::VSprintf(msg, args.data(), args.size()));
    }
    void Warnf(std::string_view name, std::string_view, std::string_view msg, const log::Args& args) override {
        add("warn", name, platform::VSprintf(msg, args.data(), args.size()));
    }
    // Lines as "level name: text".
    std::vector<std::string> Lines() const {
        // Returns a copy taken under the lock, so callers can iterate without holding the mutex.
        std::lock_guard lock(mu_);
        return lines_;
    }
    // Matches whole lines exactly, against a snapshot taken by Lines.
    bool Has(const std::string& line) const {
        for (const auto& l : Lines())
            if (l == line) return true;
        return false;
    }

private:
    void add(const char* level, std::string_view name, std::string text) {
        std::lock_guard lock(mu_);
        lines_.push_back(std::string(level) + " " + std::string(name) + ": " + text);
    }
    mutable std::mutex mu_;
    std::vector<std::string> lines_;
};

}  // namespace vyrna::internal::testutil
