// The driver log sink of --debug: one line per call on standard error, secrets masked.
#pragma once

#include <functional>
#include <memory>
#include <string_view>

#include "driver/log/logger.h"

namespace vyrnacli::internal::dbconn {

// Receives one whole line per call; must accept concurrent calls.
using LineWriter = std::function<void(std::string_view line)>;

// Writes a line to standard error in one write (looping only on a short write).
void WriteStderr(std::string_view line);

class stderrLoggerImpl final : public vyrna::log::Logger {
public:
    stderrLoggerImpl(LineWriter w, int minLevel) : w_(std::move(w)), minLevel_(minLevel) {}

    void Debugf(std::string_view name, std::string_view id, std::string_view msg, const vyrna::log::Args& args) override;
    void Error(std::string_view name, std::string_view id, const platform::Error& err) override;
    void Infof(std::string_view name, std::string_view id, std::string_view msg, const vyrna::log::Args& args) override;
    void Warnf(std::string_view name, std::string_view id, std::string_view msg, const vyrna::log::Args& args) override;

private:
    void line(int level, std::string_view label, std::string_view name, std::string_view id, std::string_view message);

    LineWriter w_;
    int minLevel_;
};

// The sink at the given most detailed level (1 error ... 4 debug), writing to standard error.
std::shared_ptr<vyrna::log::Logger> NewStderrLogger(int minLevel);

}  // namespace vyrnacli::internal::dbconn
