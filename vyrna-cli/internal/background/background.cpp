#include "vyrna-cli/internal/background/background.h"

#include <atomic>
#include <thread>

namespace vyrnacli::internal::background {
namespace {
std::atomic<int> running{0};
}

void Start(std::function<void()> fn) {
    running.fetch_add(1);
    try {
        std::thread([fn = std::move(fn)] {
            try {
                fn();
            } catch (...) {
            }
            running.fetch_sub(1);
        }).detach();
    } catch (...) {
        // No thread could be started: the work is simply skipped.
        running.fetch_sub(1);
    }
}

int Running() { return running.load(); }

}  // namespace vyrnacli::internal::background
