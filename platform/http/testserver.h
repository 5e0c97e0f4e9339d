// For tests only: a cpp-httplib server on 127.0.0.1 with a port of its own, stopped and joined when
// it goes out of scope. Register handlers on `srv` before sending requests.
#pragma once

#include <httplib.h>

#include <chrono>
#include <string>
#include <thread>

namespace platform::http {

class TestServer {
public:
    TestServer() {
        port_ = srv.bind_to_any_port("127.0.0.1");
        thread_ = std::thread([this] { srv.listen_after_bind(); });
        while (!srv.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    ~TestServer() {
        srv.stop();
        thread_.join();
    }
    TestServer(const TestServer&) = delete;
    TestServer& operator=(const TestServer&) = delete;

    int port() const { return port_; }
    std::string url(const std::string& path = "") const {
        return "http://127.0.0.1:" + std::to_string(port_) + path;
    }

    httplib::Server srv;

private:
    int port_ = 0;
    std::thread thread_;
};

}  // namespace platform::http
