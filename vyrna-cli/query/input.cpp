/*
 * Gets statement text either from a single positional argument or from piped standard input, with
 * white space trimmed. It refuses to wait on a terminal, and empty text of either kind is a usage
 * error.
 */
#include "vyrna-cli/query/input.h"

#include <istream>
#include <iterator>

#include "common/clierr/clierr.h"
#include "platform/base/format.h"
#include "platform/cli/command.h"
#include "vyrna-cli/internal/dbconn/dbconn.h"
#include "vyrna-cli/query/statements.h"

namespace vyrnacli::query {

std::istream& defaultStdinReader(platform::cli::Command& cmd) { return cmd.InOrStdin(); }

platform::Result<std::string> readPositionalOrStdin(platform::cli::Command& cmd, const std::vector<std::string>& args,
                                                    std::string_view label) {
    // Exactly one argument wins, and standard input is then never read, even when something is
    // piped. Any other number of arguments falls through to standard input.
    if (args.size() == 1) {
        std::string_view text = trimSpace(args[0]);
        if (text.empty()) return common::clierr::NewUsageError("%s is empty", label).err();
        return std::string(text);
    }
    // Reading from a terminal would block waiting for typed input, so this case fails at once.
    if (internal::dbconn::StdinIsTTY()) {
        return common::clierr::NewUsageError("no %s provided: pass a positional argument or pipe a value on stdin",
                                             label)
            .err();
    }
    std::istream& in = stdinReader(cmd);
    // Reads to end of stream. Only badbit counts as a read failure.
    std::string all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (in.bad()) return platform::Errorf("query: read stdin: %w", platform::NewError("input/output error"));
    std::string_view text = trimSpace(all);
    if (text.empty()) return common::clierr::NewUsageError("no %s provided on stdin", label).err();
    return std::string(text);
}

}  // namespace vyrnacli::query
