/*
 * Runs an external fake server process for one test and feeds it a script. The constructor spawns
 * the child with pipes on stdin and stdout, writes the whole script and closes stdin. It then
 * reads stdout for up to 30 seconds until a line starting "ready " names the port. The child's
 * stderr goes to an unlinked temporary file that Report reads back. Wait reaps the child once and
 * caches whether it exited with status zero; the destructor calls Wait and adds a test failure
 * only when no caller had waited.
 */
#include "tests/fakes/vornserver/fake_server.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <thread>

extern char** environ;

namespace vornfake {
namespace {

// pread from an explicit offset reads the file from the start, whatever position the shared
// descriptor has after the child's writes.
std::string ReadAll(int fd) {
  std::string out;
  if (fd < 0) return out;
  char buf[4096];
  off_t off = 0;
  for (;;) {
    const ssize_t n = pread(fd, buf, sizeof buf, off);
    if (n <= 0) break;
    out.append(buf, static_cast<size_t>(n));
    off += n;
  }
  return out;
}

// An unlinked temporary file: the child's stderr, read back after it ends.
int TempFile() {
  const char* dir = std::getenv("TMPDIR");
  std::string path = std::string(dir && *dir ? dir : "/tmp") + "/vorn-fake-server-XXXXXX";
  const int fd = mkstemp(path.data());
  // The open descriptor keeps the unlinked file alive; -1 is returned when mkstemp fails.
  if (fd >= 0) unlink(path.c_str());
  return fd;
}

}  // namespace

std::string FakeServer::Executable() {
  if (const char* env = std::getenv("VORN_FAKE_SERVER"); env && *env) return env;
#ifdef VORN_FAKE_SERVER_BIN
  return VORN_FAKE_SERVER_BIN;
#else
  return "vorn-fake-server";
#endif
}

FakeServer::FakeServer(const std::string& script, ServerOptions options)
    : host_(options.host), unixSocket_(options.unixSocket) {
  int in[2], out[2];
  // O_CLOEXEC keeps the original pipe ends out of the child; the dup2 copies on 0 and 1 stay open
  // across exec.
  if (pipe2(in, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
  if (pipe2(out, O_CLOEXEC) != 0) {
    close(in[0]);
    close(in[1]);
    throw std::runtime_error("pipe failed");
  }
  stderrFd_ = TempFile();
  std::vector<std::string> args = {Executable(), "--host", options.host, "--timeout",
                                   std::to_string(options.timeout.count())};
  if (!options.unixSocket.empty()) args.insert(args.end(), {"--unix", options.unixSocket});
  if (!options.tlsCert.empty()) args.insert(args.end(), {"--tls-cert", options.tlsCert, "--tls-key", options.tlsKey});
  args.push_back("-");
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, in[0], 0);
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  // Without a temporary file, the child inherits this process's stderr and Report stays empty.
  if (stderrFd_ >= 0) posix_spawn_file_actions_adddup2(&actions, stderrFd_, 2);
  // posix_spawn does no PATH search, and it returns an error number rather than setting errno.
  const int rc = posix_spawn(&pid_, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  // Closing the child's ends here lets reads see end of file once the child exits.
  close(in[0]);
  close(out[1]);
  stdoutFd_ = out[0];
  if (rc != 0) {
    close(in[1]);
    pid_ = -1;
    throw std::runtime_error("cannot start " + args[0] + ": " + std::strerror(rc));
  }
  // The server reads the whole script before it listens, so this write cannot dead-lock.
  struct sigaction old{};
  struct sigaction ign{};
  ign.sa_handler = SIG_IGN;
  // SIGPIPE is ignored while writing, so a child that exits early makes write fail instead of
  // ending the test process.
  sigaction(SIGPIPE, &ign, &old);
  for (size_t off = 0; off < script.size();) {
    const ssize_t n = write(in[1], script.data() + off, script.size() - off);
    if (n <= 0) break;
    off += static_cast<size_t>(n);
  }
  sigaction(SIGPIPE, &old, nullptr);
  // Closing stdin marks the end of the script.
  close(in[1]);

  std::string line;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (line.find('\n') == std::string::npos && std::chrono::steady_clock::now() < deadline) {
    pollfd fd{stdoutFd_, POLLIN, 0};
    if (poll(&fd, 1, 100) <= 0) continue;
    char buf[256];
    const ssize_t n = read(stdoutFd_, buf, sizeof buf);
    if (n <= 0) break;
    line.append(buf, static_cast<size_t>(n));
  }
  // Waits briefly so the child's stderr is complete before it goes into the exception.
  if (line.rfind("ready ", 0) != 0) {
    Wait(std::chrono::seconds(5));
    throw std::runtime_error("vorn-fake-server did not start: " + Report());
  }
  // For example, "ready 40123" followed by a newline gives port 40123; atoi stops at the newline.
  port_ = std::atoi(line.c_str() + 6);
}

FakeServer::~FakeServer() {
  if (pid_ < 0) {
    if (stdoutFd_ >= 0) close(stdoutFd_);
    if (stderrFd_ >= 0) close(stderrFd_);
    return;
  }
  // Read before Wait, which sets waited_ itself.
  const bool checked = waited_;
  const bool passed = Wait();
  if (!checked && !passed) ADD_FAILURE() << "the Vorn script was not played exactly:\n" << Report();
  close(stdoutFd_);
  if (stderrFd_ >= 0) close(stderrFd_);
}

std::string FakeServer::Address() const {
  if (!unixSocket_.empty()) return unixSocket_;
  // IPv6 literals are bracketed: host "::1" with port 40123 gives "[::1]:40123".
  if (host_.find(':') != std::string::npos) return "[" + host_ + "]:" + std::to_string(port_);
  return host_ + ":" + std::to_string(port_);
}

bool FakeServer::Wait(std::chrono::milliseconds limit) {
  // Runs once; later calls return the cached result without waiting.
  if (waited_) return passed_;
  waited_ = true;
  if (pid_ < 0) return passed_ = false;
  const auto deadline = std::chrono::steady_clock::now() + limit;
  int status = 0;
  for (;;) {
    // waitpid has no timeout, so it is polled with WNOHANG every 5 ms until the deadline.
    const pid_t r = waitpid(pid_, &status, WNOHANG);
    if (r == pid_) break;
    if (r < 0 && errno != EINTR) return passed_ = false;
    if (std::chrono::steady_clock::now() >= deadline) {
      kill(pid_, SIGKILL);
      waitpid(pid_, &status, 0);
      if (stderrFd_ >= 0) {
        const char* msg = "vorn-fake-server: killed, it did not finish in time\n";
        // Appended to the stderr file so Report explains the failure.
        [[maybe_unused]] auto n = write(stderrFd_, msg, std::strlen(msg));
      }
      return passed_ = false;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  // A death by signal or a nonzero exit counts as a failed script.
  return passed_ = WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

std::string FakeServer::Report() const { return ReadAll(stderrFd_); }

}  // namespace vornfake
