// A levelled logger with key=value attributes. The default logger writes info, warnings and errors to
// standard error as "2006/01/02 15:04:05 WARN message key=value ..."; debug lines are dropped.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "platform/base/error.h"

namespace platform::log {

enum class Level { Debug = -4, Info = 0, Warn = 4, Error = 8 };

// "DEBUG", "INFO", "WARN", "ERROR".
std::string_view LevelName(Level l);

struct Attr {
    Attr(std::string k, std::string_view v) : key(std::move(k)), value(v), quoteIfNeeded(true) {}
    Attr(std::string k, const char* v) : Attr(std::move(k), std::string_view(v)) {}
    Attr(std::string k, const std::string& v) : Attr(std::move(k), std::string_view(v)) {}
    Attr(std::string k, int64_t v) : key(std::move(k)), value(std::to_string(v)) {}
    Attr(std::string k, int v) : Attr(std::move(k), static_cast<int64_t>(v)) {}
    Attr(std::string k, bool v) : key(std::move(k)), value(v ? "true" : "false") {}
    Attr(std::string k, const platform::Error& e)
        : key(std::move(k)), value(e ? e.Message() : "<nil>"), quoteIfNeeded(true) {}

    std::string key;
    std::string value;
    bool quoteIfNeeded = false;  // texts are quoted when they hold blanks, quotes, "=" or controls
};

class Logger {
public:
    using Sink = std::function<void(std::string_view line)>;  // one line, with its newline
    Logger(Sink sink, Level minimum) : sink_(std::move(sink)), min_(minimum) {}

    bool Enabled(Level l) const { return l >= min_; }
    void Log(Level l, std::string_view msg, const std::vector<Attr>& attrs = {});
    void Debug(std::string_view msg, const std::vector<Attr>& attrs = {}) { Log(Level::Debug, msg, attrs); }
    void Info(std::string_view msg, const std::vector<Attr>& attrs = {}) { Log(Level::Info, msg, attrs); }
    void Warn(std::string_view msg, const std::vector<Attr>& attrs = {}) { Log(Level::Warn, msg, attrs); }
    void Error(std::string_view msg, const std::vector<Attr>& attrs = {}) { Log(Level::Error, msg, attrs); }

private:
    Sink sink_;
    Level min_;
    std::mutex mu_;  // one line at a time
};

using LoggerPtr = std::shared_ptr<Logger>;

// The line without its time prefix: "WARN message key=value\n". Exposed for tests of callers.
std::string FormatLine(Level l, std::string_view msg, const std::vector<Attr>& attrs);

// The process's default logger (standard error, info and up).
LoggerPtr Default();
void SetDefault(LoggerPtr l);

// A logger that keeps every line at every level, without time prefix; for tests.
struct Capture {
    Capture();
    std::vector<std::string> Lines() const;
    LoggerPtr logger;

private:
    std::shared_ptr<std::vector<std::string>> lines_;
    std::shared_ptr<std::mutex> mu_;
};

}  // namespace platform::log
