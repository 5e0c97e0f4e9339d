/*
 * Tests whether a descriptor is a terminal and reads a secret line from one with echo off, putting
 * the saved settings back afterwards.
 */
#include "platform/term/term.h"

#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "platform/base/format.h"

namespace platform::term {

bool IsTerminal(int fd) {
    termios t{};
    // tcgetattr fails on a pipe or on an invalid descriptor such as -1.
    return tcgetattr(fd, &t) == 0;
}

namespace {

// Reads up to the line end; the terminal's line discipline handles erasing while ICANON is on.
Result<std::string> readLine(int fd) {
    std::string line;
    for (;;) {
        char c;
        ssize_t n = ::read(fd, &c, 1);
        if (n < 0) {
            // A signal that interrupts the read is not an error, so the read is tried again.
            if (errno == EINTR) continue;
            return Errorf("read password: %s", std::strerror(errno));
        }
        if (n == 0) {
            if (line.empty()) return NewError("EOF");
            return line;
        }
        if (c == '\n') return line;
        if (c == '\r') continue;
        if (c == '\b' || c == 0x7f) {  // in case the discipline passed an erase through
            if (!line.empty()) line.pop_back();
            continue;
        }
        line += c;
    }
}

}  // namespace

Result<std::string> ReadPassword(int fd) {
    termios old{};
    if (tcgetattr(fd, &old) != 0) return Errorf("read password: %s", std::strerror(errno));
    termios quiet = old;
    // Only echo goes off: line editing and the interrupt keys stay on, and ICRNL makes a typed
    // carriage return end the line.
    quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO);
    quiet.c_lflag |= ICANON | ISIG;
    quiet.c_iflag |= ICRNL;
    if (tcsetattr(fd, TCSANOW, &quiet) != 0) return Errorf("read password: %s", std::strerror(errno));
    // The result is held in r so that the old settings are put back after an error as well as
    // after success.
    auto r = readLine(fd);
    (void)tcsetattr(fd, TCSANOW, &old);
    return r;
}

}  // namespace platform::term
