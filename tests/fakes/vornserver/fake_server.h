// Runs vorn-fake-server with a script for one test. The destructor waits for the server and
// fails the current test (GoogleTest) when the script was not played exactly, unless Wait() was
// called, in which case the test decides.
//
//   vornfake::FakeServer server(R"(
//     C: HELLO {"user_agent": *, ...}
//     S: SUCCESS {"server": "Vyrna/5.20.0", "connection_id": "bolt-1"}
//     C?: GOODBYE
//   )");
//   Connect("127.0.0.1", server.Port());
#pragma once

#include <chrono>
#include <string>
#include <sys/types.h>
#include <vector>

namespace vornfake {

// The start of a script: the handshake and the basic login of "neo" with the password "pw".
inline const char* const kNeoLogin = R"S(
!: VERSION 5.8
C: HELLO {...}
S: SUCCESS {"server": "Vyrna/5.20.0", "connection_id": "c-1"}
C: LOGON {"scheme": "basic", "principal": "neo", "credentials": "pw"}
S: SUCCESS {}
)S";

struct ServerOptions {
  std::string tlsCert;     // PEM certificate chain; with tlsKey the server speaks TLS
  std::string tlsKey;      // PEM private key
  std::string unixSocket;  // listen on this path instead of a TCP port
  std::string host = "127.0.0.1";  // or "::1"
  std::chrono::milliseconds timeout{10000};  // longest wait for a connection or a client message
};

class FakeServer {
 public:
  // Starts the server and waits until it listens; throws std::runtime_error when it cannot
  // start (a script error included, with the server's message).
  explicit FakeServer(const std::string& script, ServerOptions options = {});
  ~FakeServer();
  FakeServer(const FakeServer&) = delete;
  FakeServer& operator=(const FakeServer&) = delete;

  int Port() const { return port_; }
  std::string Address() const;  // "127.0.0.1:port", "[::1]:port" or the socket path

  // Waits for the server to end (killing it after `limit`); true when the script passed.
  bool Wait(std::chrono::milliseconds limit = std::chrono::seconds(30));
  // What the server reported on stderr (mismatches: expected and got); complete after Wait().
  std::string Report() const;

  // The executable: $VORN_FAKE_SERVER, else the one built with the tests.
  static std::string Executable();

 private:
  pid_t pid_ = -1;
  int stdoutFd_ = -1;
  int stderrFd_ = -1;
  int port_ = 0;
  std::string host_;
  std::string unixSocket_;
  bool waited_ = false;
  bool passed_ = false;
};

}  // namespace vornfake
