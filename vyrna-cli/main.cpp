// Process entry: builds the root command, runs the command line and turns the outcome into the exit status.
#include <iostream>
#include <string>
#include <vector>

#include "buildinfo.h"
#include "common/clierr/clierr.h"
#include "common/redact/redact.h"
#include "platform/base/format.h"
#include "platform/cli/command.h"
#include "vyrna-cli/internal/quip/quip.h"

namespace {

std::unique_ptr<platform::cli::Command> newRoot() {
    auto root = std::make_unique<platform::cli::Command>("vyrna-cli", "Allows you to manage Vyrna resources");
    root->Long = "Allows you to manage Vyrna resources. Write operations require --rw.";
    root->Version = buildinfo::kVersion;
    // The entry renders every failure itself.
    root->SilenceErrors = true;
    root->EnableTraverseRunHooks = true;
    root->PersistentPostRunE = vyrnacli::internal::quip::WrapPostRun(root->PersistentPostRunE);
    return root;
}

int run(const std::vector<std::string>& args) {
    auto root = newRoot();
    root->SetArgs(args);
    platform::Error err = root->Execute();
    if (!err) return 0;
    common::clierr::CLIError* ce = common::clierr::AsCLIError(err);
    common::clierr::CLIErrorRef fatal;
    if (!ce) {
        fatal = common::clierr::NewFatalError("%s", err.Message());
        ce = fatal.get();
    }
    common::clierr::Render(platform::Error(fatal ? fatal.err() : err), std::cout, std::cerr, "");
    return ce->Code;
}

}  // namespace

int main(int argc, char** argv) {
    std::vector<std::string> args(argv + 1, argv + argc);
    try {
        return run(args);
    } catch (const platform::Fault& f) {
        if (f.error()) std::cout << f.error().Message() << "\n";
        std::cout << platform::Sprintf("Unexpected error running CLI with args %s, please report an issue in %s",
                                       common::redact::RedactArgs(args), buildinfo::kIssueTracker)
                  << "\n\n";
        return 1;
    }
}
