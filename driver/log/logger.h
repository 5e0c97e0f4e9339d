// The driver's log contracts: Logger for its own lines, VornLogger for a trace of protocol messages.
#pragma once

#include <initializer_list>
#include <string>
#include <string_view>
#include <vector>

#include "driver/dbtype/value.h"
#include "platform/base/error.h"
#include "platform/base/format.h"

namespace vyrna::log {

enum class Level { ERROR = 1, WARNING = 2, INFO = 3, DEBUG = 4 };

using Args = std::vector<platform::FmtArg>;

// Receives the driver's log lines; must accept concurrent calls. `msg` is a format text that the
// logger fills with `args` itself.
class Logger {
public:
    virtual ~Logger() = default;
    virtual void Debugf(std::string_view name, std::string_view id, std::string_view msg, const Args& args) = 0;
    virtual void Error(std::string_view name, std::string_view id, const platform::Error& err) = 0;
    virtual void Infof(std::string_view name, std::string_view id, std::string_view msg, const Args& args) = 0;
    virtual void Warnf(std::string_view name, std::string_view id, std::string_view msg, const Args& args) = 0;
};

// The logger that does nothing.
class Void final : public Logger {
public:
    void Debugf(std::string_view, std::string_view, std::string_view, const Args&) override {}
    void Error(std::string_view, std::string_view, const platform::Error&) override {}
    void Infof(std::string_view, std::string_view, std::string_view, const Args&) override {}
    void Warnf(std::string_view, std::string_view, std::string_view, const Args&) override {}
};

// Receives a trace of every message a connection sends and receives.
class VornLogger {
public:
    virtual ~VornLogger() = default;
    virtual void LogClientMessage(std::string_view id, std::string_view msg, const Args& args) = 0;
    virtual void LogServerMessage(std::string_view id, std::string_view msg, const Args& args) = 0;
};

// "1", "2", ...: a process-wide counter, safe from any thread.
std::string NewId();

// JSON text of a value for the wire log: maps with keys in byte order, records in field order, no
// escaping of < > &; the empty text when the value cannot be encoded (a NaN, say).
std::string SerializeTrace(const dbtype::Value& v);

// The loggable forms: each String() is the JSON text of what it wraps.
struct LoggableDictionary {
    const dbtype::Map& m;
    std::string String() const;  // the value under "credentials" shows as "<redacted>"
};
struct LoggableStringDictionary {
    const std::vector<std::pair<std::string, std::string>>& m;
    std::string String() const;
};
struct LoggableList {
    const dbtype::List& l;
    std::string String() const;
};
struct LoggableStringList {
    const std::vector<std::string>& l;
    std::string String() const;
};

}  // namespace vyrna::log
