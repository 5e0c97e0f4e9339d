/*
 * Runs IsTerminal and ReadPassword against a pseudo-terminal pair, typing on the master side and
 * reading back from it whatever the terminal echoed.
 */
#include "platform/term/term.h"

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <future>
#include <thread>

#include <gtest/gtest.h>

namespace platform::term {
namespace {

// Opens a fresh pseudo-terminal pair for each use and closes both ends when it goes out of scope.
struct Pty {
    int master = -1, slave = -1;
    Pty() { EXPECT_EQ(openpty(&master, &slave, nullptr, nullptr, nullptr), 0); }
    ~Pty() {
        close(master);
        close(slave);
    }
    bool echoOn() const {
        termios t{};
        tcgetattr(slave, &t);
        return (t.c_lflag & ECHO) != 0;
    }
    // Whatever the terminal sent back within the time given.
    std::string drain(int ms = 100) const {
        std::string out;
        pollfd p{master, POLLIN, 0};
        // Stops after a quiet period of ms milliseconds, so each call takes at least that long
        // unless poll or read fails.
        while (poll(&p, 1, ms) > 0) {
            char buf[256];
            ssize_t n = read(master, buf, sizeof buf);
            if (n <= 0) break;
            out.append(buf, n);
        }
        return out;
    }
};

TEST(Term, IsTerminal) {
    Pty pty;
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    EXPECT_TRUE(IsTerminal(pty.slave));
    EXPECT_FALSE(IsTerminal(fds[0]));
    EXPECT_FALSE(IsTerminal(-1));
    close(fds[0]);
    close(fds[1]);
}

TEST(Term, ReadPasswordWithoutEcho) {
    // The carriage-return case ends its line only because ReadPassword turns on ICRNL.
    struct Case {
        std::string typed, want;
    } cases[] = {
        {"s3cret\n", "s3cret"},
        {"with blank\r", "with blank"},
        {"\n", ""},
    };
    for (const auto& c : cases) {
        Pty pty;
        ASSERT_TRUE(pty.echoOn());
        auto fut = std::async(std::launch::async, [&] { return ReadPassword(pty.slave); });
        auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
        // Typing before echo is off could echo the secret, so the test waits up to five seconds
        // for ReadPassword to change the settings.
        while (pty.echoOn() && std::chrono::steady_clock::now() < until)
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        ASSERT_FALSE(pty.echoOn());
        ASSERT_EQ(write(pty.master, c.typed.data(), c.typed.size()), static_cast<ssize_t>(c.typed.size()));
        auto got = fut.get();
        ASSERT_TRUE(got.ok()) << got.error().Message();
        EXPECT_EQ(*got, c.want);
        EXPECT_TRUE(pty.echoOn()) << "echo restored";
        std::string echoed = pty.drain();
        // An empty secret is found at position 0 of any text, so the check would always fail for
        // it.
        if (!c.want.empty()) {
            EXPECT_EQ(echoed.find(c.want), std::string::npos) << echoed;
        }
    }
}

TEST(Term, ReadPasswordRefusesNonTerminal) {
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    // tcgetattr fails on a pipe, so the call returns an error before anything is read.
    EXPECT_FALSE(ReadPassword(fds[0]).ok());
    close(fds[0]);
    close(fds[1]);
}

}  // namespace
}  // namespace platform::term
