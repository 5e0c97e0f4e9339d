#include "common/clierr/clierr.h"

#include <nlohmann/json.hpp>
#include <ostream>

#include "platform/json/json.h"
#include "platform/toon/toon.h"

namespace common::clierr {

const std::map<int, CodeMetadata>& Codes() {
    static const std::map<int, CodeMetadata> codes = {
        {kFatal, {"fatal_error", "unrecoverable internal failure", false}},
        {kUsage, {"usage_error", "invalid flag, missing argument, or other input rejection", false}},
        {kNotFound, {"not_found", "resource doesn't exist", false}},
        {kAuth, {"auth_error", "authentication or authorization failed", false}},
        {kConflict, {"conflict", "request conflicts with current resource state", false}},
        {kValidation, {"validation_error", "input payload rejected by validation", false}},
        {kRateLimited, {"rate_limited", "upstream signalled rate limit; retry after the hinted delay", true}},
        {kUpstream, {"upstream_error", "transient API failure; retry may succeed", true}},
    };
    return codes;
}

const std::map<int, std::string>& CodeNames() {
    static const std::map<int, std::string> m = [] {
        std::map<int, std::string> r;
        for (const auto& [c, md] : Codes()) r[c] = md.Name;
        return r;
    }();
    return m;
}

const std::map<int, std::string>& CodeDescriptions() {
    static const std::map<int, std::string> m = [] {
        std::map<int, std::string> r;
        for (const auto& [c, md] : Codes()) r[c] = md.Description;
        return r;
    }();
    return m;
}

std::vector<Error> CLIError::Causes() const {
    if (Err) return {Err};
    return {};
}

const CLIErrorRef& CLIErrorRef::WithSuggestion(const std::string& s) const {
    p_->Suggestion = s;
    return *this;
}
const CLIErrorRef& CLIErrorRef::WithResource(const std::string& type, const std::string& id) const {
    p_->ResourceType = type;
    p_->ResourceID = id;
    return *this;
}
const CLIErrorRef& CLIErrorRef::WithTeePath(const std::string& path) const {
    p_->TeePath = path;
    return *this;
}

CLIErrorRef newCLIErrorV(int code, std::string_view format, const platform::FmtArg* args, size_t n) {
    auto e = std::make_shared<CLIError>();
    std::vector<Error> wrapped;
    if (n == 0 && format.find('%') == std::string_view::npos) {
        e->Message = std::string(format);
    } else {
        e->Message = platform::VSprintf(format, args, n, &wrapped);
    }
    e->Code = code;
    auto it = Codes().find(code);
    if (it != Codes().end()) {
        e->CodeName = it->second.Name;
        e->Retryable = it->second.Retryable;
    }
    if (wrapped.size() == 1) e->Err = wrapped[0];
    return CLIErrorRef(e);
}

CLIError* AsCLIError(const Error& e) { return e.As<CLIError>(); }

Envelope BuildEnvelope(const CLIError& e) {
    Envelope env;
    env.error.code = e.CodeName;
    env.error.exit_code = e.Code;
    env.error.message = e.Message;
    env.error.resource_type = e.ResourceType;
    env.error.resource_id = e.ResourceID;
    env.error.suggestion = e.Suggestion;
    env.error.tee_path = e.TeePath;
    env.error.retryable = e.Retryable;
    return env;
}

namespace {
void writeBody(platform::json::Writer& w, const EnvelopeBody& b) {
    w.BeginObject();
    w.Field("code", b.code);
    w.Field("exit_code", b.exit_code);
    w.Field("message", b.message);
    if (!b.resource_type.empty()) w.Field("resource_type", b.resource_type);
    if (!b.resource_id.empty()) w.Field("resource_id", b.resource_id);
    if (!b.suggestion.empty()) w.Field("suggestion", b.suggestion);
    if (!b.tee_path.empty()) w.Field("tee_path", b.tee_path);
    w.Field("retryable", b.retryable);
    w.EndObject();
}

std::string envelopeText(const EnvelopeBody& b) {
    std::string out;
    platform::json::Writer w(out);
    w.BeginObject();
    w.Key("error");
    writeBody(w, b);
    w.EndObject();
    return out;
}

void errorLine(std::ostream& err, const CLIError& e) {
    err << "Error: " << e.Message << " (exit " << e.Code << ")\n";
}
}  // namespace

std::string EnvelopeJSON(const Envelope& env) { return envelopeText(env.error); }

platform::Result<std::string> marshalEnvelopeToon(const EnvelopeBody& body) {
    auto generic = platform::json::Parse(envelopeText(body));
    if (!generic) return generic.error();
    return platform::toon::Encode(*generic);
}

void Render(const Error& e, std::ostream& out, std::ostream& err, const std::string& format) {
    if (!e) return;
    CLIErrorRef fallback;
    CLIError* ce = AsCLIError(e);
    if (!ce) {
        fallback = NewFatalError("%s", e.Message());
        ce = fallback.get();
    }
    if (format == "json" || format == "toon") {
        std::string text;
        bool ok = true;
        if (format == "json") {
            text = EnvelopeJSON(BuildEnvelope(*ce));
        } else {
            auto t = marshalEnvelopeToon(BuildEnvelope(*ce).error);
            ok = t.ok();
            if (ok) text = std::move(*t);
        }
        if (ok) {
            out << text << "\n";
            errorLine(err, *ce);
            if (!ce->TeePath.empty()) err << "Full output saved: " << ce->TeePath << "\n";
            return;
        }
    }
    errorLine(err, *ce);
    if (!ce->Suggestion.empty()) err << ce->Suggestion << "\n";
    if (!ce->TeePath.empty()) err << "Full output saved: " << ce->TeePath << "\n";
}

}  // namespace common::clierr
