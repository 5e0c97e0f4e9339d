/*
 * Drives an operation that finishes over several polls by presenting it as a one-byte write to the
 * racing writer, which calls the step, waits on fd for the events it names and stops when the
 * context ends.
 */
#include "driver/internal/connector/wait.h"

namespace vyrna::internal::connector {

namespace {

// Presents a step as a one-byte write, so the racing writer's wait drives it.
class stepStream final : public racing::Stream {
public:
    stepStream(int fd, const std::function<racing::Attempt()>& step) : fd_(fd), step_(step) {}
    racing::Attempt TryRead(std::span<uint8_t>) override { return {}; }
    racing::Attempt TryWrite(std::span<const uint8_t> buf) override {
        racing::Attempt a = step_();
        // Reporting the whole byte as written once the step is done ends the writer's loop.
        if (!a.waitFor && !a.err) a.n = buf.size();
        return a;
    }
    int Fd() const override { return fd_; }

private:
    int fd_;
    // Held by reference; WaitFor keeps the step alive for the stream's whole life.
    const std::function<racing::Attempt()>& step_;
};

}  // namespace

platform::Error WaitFor(const platform::Context& ctx, int fd, const std::function<racing::Attempt()>& step) {
    stepStream s(fd, step);
    const uint8_t one = 0;
    return racing::NewRacingWriter(s).Write(ctx, std::span<const uint8_t>(&one, 1)).error();
}

}  // namespace vyrna::internal::connector
