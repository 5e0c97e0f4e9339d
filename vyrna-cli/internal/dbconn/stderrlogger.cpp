/*
 * Turns driver log calls into timestamped, level-labelled lines with registered secrets masked,
 * and hands each whole line to a LineWriter; NewStderrLogger wires that writer to WriteStderr.
 * Each public level method checks minLevel_ before formatting, so suppressed messages are never
 * formatted. It then passes a fixed level number to line(), which checks the level again, builds
 * the text, redacts it and adds the newline.
 */
#include "vyrna-cli/internal/dbconn/stderrlogger.h"

#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <ctime>

#include "common/redact/redact.h"
#include "platform/base/format.h"

namespace vyrnacli::internal::dbconn {
namespace {

std::string localTimestamp() {
    auto now = std::chrono::system_clock::now();
    auto secs = std::chrono::system_clock::to_time_t(now);
    // The remainder is negative for times before the epoch, which the next line moves into 0..999.
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count() % 1000;
    if (ms < 0) ms += 1000;
    std::tm tm{};
    // localtime_r fills the caller's tm instead of a shared static buffer, so concurrent log calls
    // do not race on it.
    localtime_r(&secs, &tm);
    char buf[96];
    std::snprintf(buf, sizeof buf, "%04d-%02d-%02d %02d:%02d:%02d.%03d", tm.tm_year + 1900, tm.tm_mon + 1,
                  tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, static_cast<int>(ms));
    return buf;
}

std::string format(std::string_view msg, const vyrna::log::Args& args) {
    return platform::VSprintf(msg, args.data(), args.size());
}

}  // namespace

// Retries when a write is interrupted (EINTR) and continues after a partial write. Any other error
// drops the rest of the line without reporting it.
void WriteStderr(std::string_view line) {
    const char* p = line.data();
    size_t left = line.size();
    while (left > 0) {
        ssize_t n = ::write(STDERR_FILENO, p, left);
        if (n < 0) {
            if (errno == EINTR) continue;
            return;
        }
        p += n;
        left -= static_cast<size_t>(n);
    }
}

void stderrLoggerImpl::line(int level, std::string_view label, std::string_view name, std::string_view id,
                            std::string_view message) {
    // Levels are 1 error, 2 warn, 3 info and 4 debug; a minLevel_ of 0 or below lets nothing
    // through.
    if (level > minLevel_) return;
    // Driver messages may carry URIs with passwords or auth tokens; they are masked before leaving.
    std::string text = platform::Sprintf("%s  %s  [%s %s] %s", localTimestamp(), label, name, id, message);
    // Redaction runs on the whole assembled line, so a secret in the name, id or message is masked
    // alike.
    text = common::redact::RedactText(text);
    text += '\n';
    w_(text);
}

void stderrLoggerImpl::Debugf(std::string_view name, std::string_view id, std::string_view msg,
                              const vyrna::log::Args& args) {
    if (minLevel_ < 4) return;
    line(4, "DEBUG", name, id, format(msg, args));
}

void stderrLoggerImpl::Error(std::string_view name, std::string_view id, const platform::Error& err) {
    if (minLevel_ < 1) return;
    // A null error is written as "<nil>".
    line(1, "ERROR", name, id, err ? err.Message() : std::string("<nil>"));
}

void stderrLoggerImpl::Infof(std::string_view name, std::string_view id, std::string_view msg,
                             const vyrna::log::Args& args) {
    if (minLevel_ < 3) return;
    // The labels are padded to five characters (" INFO", " WARN"), so the columns line up with
    // "ERROR" and "DEBUG".
    line(3, " INFO", name, id, format(msg, args));
}

void stderrLoggerImpl::Warnf(std::string_view name, std::string_view id, std::string_view msg,
                             const vyrna::log::Args& args) {
    if (minLevel_ < 2) return;
    line(2, " WARN", name, id, format(msg, args));
}

std::shared_ptr<vyrna::log::Logger> NewStderrLogger(int minLevel) {
    return std::make_shared<stderrLoggerImpl>(WriteStderr, minLevel);
}

}  // namespace vyrnacli::internal::dbconn
