/*
 * Formats log lines as level name, message and key=value attributes and hands each line to a
 * logger's sink. The default logger adds a local-time stamp and writes to standard error; Capture
 * keeps lines in memory. The default is one static shared pointer guarded by defaultMu, so Default
 * and SetDefault can be called from any thread.
 */
#include "platform/log/log.h"

#include <cstdio>
#include <ctime>

#include "platform/base/format.h"

namespace platform::log {

namespace {

// Quotes an empty value, or one holding a space or control byte, '"', '=' or DEL. Bytes 0x80 and
// up pass, so UTF-8 text stays unquoted.
bool needsQuote(std::string_view s) {
    if (s.empty()) return true;
    for (unsigned char c : s)
        if (c <= ' ' || c == '"' || c == '=' || c == 0x7f) return true;
    return false;
}

std::mutex defaultMu;
LoggerPtr& defaultLogger() {
    static LoggerPtr l = std::make_shared<Logger>(
        [](std::string_view line) {
            std::time_t t = std::time(nullptr);
            std::tm tm{};
            localtime_r(&t, &tm);
            char stamp[32];
            // The pattern yields 20 characters plus the terminator, which fits in 32.
            std::strftime(stamp, sizeof stamp, "%Y/%m/%d %H:%M:%S ", &tm);
            std::string out = stamp;
            out += line;
            std::fwrite(out.data(), 1, out.size(), stderr);
        },
        Level::Info);
    return l;
}

}  // namespace

std::string_view LevelName(Level l) {
    switch (l) {
        case Level::Debug: return "DEBUG";
        case Level::Info: return "INFO";
        case Level::Warn: return "WARN";
        case Level::Error: return "ERROR";
    }
    // Reached only for a Level value outside the four named ones.
    return "INFO";
}

std::string FormatLine(Level l, std::string_view msg, const std::vector<Attr>& attrs) {
    std::string line(LevelName(l));
    line += " ";
    line += msg;
    for (const auto& a : attrs) {
        line += " " + a.key + "=";
        // Only attributes built from text or errors set quoteIfNeeded; numbers and booleans are
        // written as they are.
        line += a.quoteIfNeeded && needsQuote(a.value) ? Quote(a.value) : a.value;
    }
    line += "\n";
    return line;
}

void Logger::Log(Level l, std::string_view msg, const std::vector<Attr>& attrs) {
    if (!Enabled(l) || !sink_) return;
    // Formatting happens outside the lock; only the sink call is serialized, so lines do not
    // interleave.
    std::string line = FormatLine(l, msg, attrs);
    std::lock_guard lock(mu_);
    sink_(line);
}

LoggerPtr Default() {
    std::lock_guard lock(defaultMu);
    // Returns a copy of the pointer, so a caller keeps its logger alive even after SetDefault
    // replaces it.
    return defaultLogger();
}

void SetDefault(LoggerPtr l) {
    std::lock_guard lock(defaultMu);
    defaultLogger() = std::move(l);
}

Capture::Capture()
    : lines_(std::make_shared<std::vector<std::string>>()), mu_(std::make_shared<std::mutex>()) {
    logger = std::make_shared<Logger>(
        [lines = lines_, mu = mu_](std::string_view line) {
            std::lock_guard lock(*mu);
            lines->emplace_back(line);
        },
        Level::Debug);
}

std::vector<std::string> Capture::Lines() const {
    std::lock_guard lock(*mu_);
    return *lines_;
}

}  // namespace platform::log
