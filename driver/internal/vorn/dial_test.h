// Test support: a socket to the scripted server after the version exchange, counting its writes.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <memory>
#include <stdexcept>

#include "driver/internal/racing/racing.h"
#include "tests/fakes/vornserver/fake_server.h"

namespace vyrna::internal::vorn::vorntest {

// Counts the writes that reach the socket, so a test can see what went out together.
class CountingSocket final : public racing::Socket {
public:
    explicit CountingSocket(int fd) : inner_(fd) {}
    racing::Attempt TryRead(std::span<uint8_t> buf) override { return inner_.TryRead(buf); }
    racing::Attempt TryWrite(std::span<const uint8_t> buf) override {
        auto a = inner_.TryWrite(buf);
        if (a.n > 0) writes++;
        return a;
    }
    int Fd() const override { return inner_.Fd(); }
    platform::Error Close() override {
        closed++;
        return inner_.Close();
    }
    int writes = 0;
    int closed = 0;

private:
    racing::FdStream inner_;
};

// Dials the fake server and does the version exchange; the connection takes it from there.
inline std::shared_ptr<CountingSocket> DialFake(const vornfake::FakeServer& server, int* major, int* minor) {
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(server.Port()));
    inet_pton(AF_INET, "127.0.0.1", &a.sin_addr);
    if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) throw std::runtime_error("connect");
    const uint8_t opening[] = {0x60, 0x60, 0xB0, 0x17, 0, 0, 0, 6, 0, 8, 8, 5, 0, 2, 4, 4, 0, 0, 0, 3};
    if (write(fd, opening, sizeof opening) != sizeof opening) throw std::runtime_error("write");
    uint8_t reply[4];
    size_t got = 0;
    while (got < 4) {
        auto n = read(fd, reply + got, 4 - got);
        if (n <= 0) throw std::runtime_error("read");
        got += static_cast<size_t>(n);
    }
    *major = reply[3];
    *minor = reply[2];
    return std::make_shared<CountingSocket>(fd);
}

}  // namespace vyrna::internal::vorn::vorntest
