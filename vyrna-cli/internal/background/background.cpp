#include "vyrna-cli/internal/background/background.h"

#include <atomic>
#include <mutex>
#include <thread>

namespace vyrnacli::internal::background {
namespace {
std::atomic<int> running{0};
std::mutex outputMu;
bool outputClosed = false;
}  // namespace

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

void Write(std::ostream& target, std::string_view text) {
    std::lock_guard lock(outputMu);
    if (outputClosed) return;
    // Through the stream buffer only: the stream object's own state belongs to the command's thread.
    if (auto* sb = target.rdbuf()) sb->sputn(text.data(), static_cast<std::streamsize>(text.size()));
}

void CloseOutput() {
    std::lock_guard lock(outputMu);
    outputClosed = true;
}

void ReopenOutput() {
    std::lock_guard lock(outputMu);
    outputClosed = false;
}

}  // namespace vyrnacli::internal::background
