/*
 * Runs one CLI invocation from start to finish and turns a failure into a rendered error and an
 * exit status. Run builds the configuration and the root command, and copies standard output and
 * error into one capture buffer. It then executes, closes background output, flushes and emits the
 * outcome event, and returns 0 on success or cancellation. On any other failure, handleFailure
 * saves the captured text plus the error text under a slug of the command path, and picks the
 * error object to render. That object's code becomes the exit status. The render format is the
 * saved setting, or comes from the command line when the setting is empty or default.
 */
#include "vyrna-cli/app/entry.h"

#include <iostream>

#include "buildinfo.h"
#include "common/clicfg/clicfg.h"
#include "common/clievents/emit.h"
#include "common/confirm/confirm.h"
#include "common/redact/redact.h"
#include "common/tee/buffer.h"
#include "common/tee/save.h"
#include "platform/base/format.h"
#include "vyrna-cli/app/app.h"
#include "vyrna-cli/internal/background/background.h"
#include "vyrna-cli/internal/subcommands/history/history.h"

namespace vyrnacli::app {
namespace {

// Strips the six ASCII whitespace characters from both ends. An empty or all-whitespace input
// gives an empty string.
std::string trim(const std::string& s) {
    size_t b = s.find_first_not_of(" \t\r\n\v\f");
    if (b == std::string::npos) return "";
    size_t e = s.find_last_not_of(" \t\r\n\v\f");
    return s.substr(b, e - b + 1);
}

// Exact, case-sensitive match, so JSON is rejected where json would be accepted.
bool validFormat(const std::string& v) {
    for (const auto& f : common::clicfg::ValidFormatValues())
        if (v == f) return true;
    return false;
}

// Nothing is emitted when there is no events sink.
void emit(const common::clicfg::Config& cfg, const Args& args, bool success) {
    if (cfg.Events) common::clievents::Emit(*cfg.Events, args, success);
}

// The owning pointer of the error object `target` within the chain of e.
std::shared_ptr<common::clierr::CLIError> findShared(const platform::Error& e, const common::clierr::CLIError* target,
                                                     int depth) {
    // Depth is capped at 100, so a very deep or looping chain of causes ends with no result rather
    // than recursing on and on.
    if (!e || depth > 100) return nullptr;
    // Matches by address, not by value. The cast recovers the shared owner, so the caller holds
    // that exact object.
    if (e.get() == target) return std::dynamic_pointer_cast<common::clierr::CLIError>(e.ptr());
    for (const auto& c : e.Causes())
        if (auto p = findShared(c, target, depth + 1)) return p;
    return nullptr;
}

}  // namespace

// Uses the framework's lookup on the raw arguments; a lookup error or no command gives root. For
// nimb instance list --output x, the path vyrna-cli nimb instance list loses its root prefix and
// is trimmed to nimb instance list. Its spaces then become dashes, giving nimb-instance-list.
std::string commandSlug(platform::cli::Command& root, const Args& args) {
    auto found = root.Find(args);
    if (found.err || !found.cmd) return "root";
    std::string path = found.cmd->CommandPath();
    const std::string rootName = root.Name();
    // rfind from position 0 only tests for a prefix.
    if (path.rfind(rootName, 0) == 0) path = path.substr(rootName.size());
    path = trim(path);
    for (auto& c : path)
        if (c == ' ') c = '-';
    return path.empty() ? "root" : path;
}

std::string teeContent(const std::string& captured, const platform::Error& err) {
    const std::string text = trim(err.Message());
    // An error whose text is only whitespace adds nothing, so the saved text is just the captured
    // output.
    if (text.empty()) return captured;
    return captured + text + "\n";
}

// Returns the first offered value that is a valid format; invalid offers are skipped and scanning
// goes on. The value after a bare --format is checked but not stepped over. So in --format
// --format table, the second --format is scanned again and yields table. The scan does not stop at
// --, so arguments after it are read too.
std::string peekFormatFromArgs(const Args& args) {
    for (size_t i = 0; i < args.size(); ++i) {
        const std::string& a = args[i];
        std::optional<std::string> offered;
        // --format= passes the size check and offers an empty value, which is never valid.
        if (a.size() >= 9 && a.rfind("--format=", 0) == 0) {
            offered = a.substr(9);
        } else if (a == "--format" && i + 1 < args.size()) {
            offered = args[i + 1];
        }
        if (offered && validFormat(*offered)) return *offered;
    }
    return "";
}

// Only an unset or default setting defers to the command line: with bound json and --format toon,
// the result stays json.
std::string resolveFormatForRender(const Args& args, const std::string& bound) {
    if (bound.empty() || bound == "default") {
        std::string peeked = peekFormatFromArgs(args);
        if (!peeked.empty()) return peeked;
    }
    return bound;
}

// AsCLIError looks through the chain, so a wrapped not-found error still gives its own code 3;
// anything else is fatal.
int exitCodeFor(const platform::Error& err) {
    if (auto* ce = common::clierr::AsCLIError(err)) return ce->Code;
    return common::clierr::kFatal;
}

common::clierr::CLIErrorRef handleFailure(const std::shared_ptr<common::clicfg::Config>& cfg, platform::cli::Command& root, const Args& args,
                                          const std::string& captured, const platform::Error& err) {
    const std::string slug = commandSlug(root, args);
    // Saving happens before the error is chosen. A failed save only means no tee path is attached.
    auto saved = common::tee::Save(cfg, slug, teeContent(captured, err));
    const std::string path = saved.ok() ? *saved : std::string();

    common::clierr::CLIErrorRef out;
    // A CLI error anywhere in the chain is rendered in place of the outer wrapping error. Its code
    // and message win, and the wrapping text reaches only the saved file.
    if (auto* ce = common::clierr::AsCLIError(err)) {
        // Share the error object found in the chain, so the rendered error is that very one.
        if (auto p = findShared(err, ce, 0)) out = common::clierr::CLIErrorRef(std::move(p));
        else out = common::clierr::CLIErrorRef(std::make_shared<common::clierr::CLIError>(*ce));
    } else {
        // Any other error becomes a fatal error that carries its message.
        out = common::clierr::NewFatalError("%s", err.Message());
    }
    // The tee path is attached only when saving succeeded.
    if (!path.empty()) out.WithTeePath(path);
    return out;
}

void recoverPanic(std::ostream& w, const Args& args, const std::exception* fault) {
    // A fault's text can quote a secret (a failing statement, a URL with its password): mask it too.
    if (fault) {
        std::string text = fault->what();
        if (!text.empty()) w << common::redact::RedactText(text) << "\n";
    }
    // The arguments are masked first, and then the whole joined text is masked too, so a secret
    // passed as a flag value is hidden either way.
    w << platform::Sprintf("Unexpected error running CLI with args %s, please report an issue in %s",
                           common::redact::RedactText(common::redact::RedactArgs(args)), buildinfo::kIssueTracker)
      << "\n\n";
    w.flush();
}

int Run(const Args& args) {
    auto cfg = common::clicfg::NewConfig(platform::fs::OsFs(), buildinfo::kVersion);
    internal::subcommands::history::SetProcessArgs(args);
    // A startup event goes out before the tree is built, always marked as success.
    emit(*cfg, {"startup"}, true);

    auto root = NewCmd(cfg);
    common::tee::LimitedBuffer captured;
    // Both streams write to the console and to the same capture, so the saved text keeps output
    // and error text in the order they were written.
    common::tee::TeeStream out(std::cout, captured);
    common::tee::TeeStream errOut(std::cerr, captured);
    root->SetOut(out);
    root->SetErr(errOut);
    root->SetArgs(args);

    platform::Error err = root->Execute();
    // Background tasks may outlive these streams: nothing of theirs is printed after the command.
    internal::background::CloseOutput();
    // Flushing pushes buffered text into both targets, so captured is complete before it is read
    // for saving.
    out.flush();
    errOut.flush();

    emit(*cfg, args, !err);
    // Events are flushed before the early returns, so this happens on every outcome.
    if (cfg->Events) cfg->Events->Flush();

    if (!err) return 0;
    // A cancelled confirmation counts as success: exit status 0 and no error output.
    if (err.Is(common::confirm::ErrCancelled)) return 0;

    auto rendered = handleFailure(cfg, *root, args, captured.Bytes(), err);
    // Without global settings the bound format is empty, so the command line alone decides.
    const std::string format = resolveFormatForRender(args, cfg->Global ? cfg->Global->Format() : "");
    common::clierr::Render(rendered.err(), std::cout, std::cerr, format);
    // The exit status is taken from the rendered error, so it matches what was printed.
    return exitCodeFor(rendered.err());
}

}  // namespace vyrnacli::app
