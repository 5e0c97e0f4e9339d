// Process entry: runs the command line and ends with its exit status; a fault anywhere on the way is
// reported, redacted, and ends the process with status 1.
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <iostream>
#include <string>
#include <vector>

#include "platform/base/error.h"
#include "vyrna-cli/app/entry.h"
#include "vyrna-cli/internal/background/background.h"

int main(int argc, char** argv) {
    std::vector<std::string> args(argv + 1, argv + argc);
    int code = 1;
    try {
        code = vyrnacli::app::Run(args);
    } catch (const std::exception& fault) {
        vyrnacli::app::recoverPanic(std::cout, args, &fault);
        code = 1;
    } catch (...) {
        vyrnacli::app::recoverPanic(std::cout, args, nullptr);
        code = 1;
    }
    std::cout.flush();
    std::cerr.flush();
    std::fflush(nullptr);
    // Background tasks are never awaited: end at once rather than tear down static state under them.
    if (vyrnacli::internal::background::Running() > 0) std::_Exit(code);
    return code;
}
