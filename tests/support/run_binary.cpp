/*
 * Runs the built binary, or any other program, as a child process with a trimmed environment and
 * captures its standard output and standard error. Sandbox gives each test a temporary home
 * directory, which is removed with its contents on destruction. It builds the child's environment
 * from that directory plus the test's overrides. Run puts the binary path in front of the
 * arguments and hands everything to RunProgram. RunProgram writes the optional standard input,
 * then polls both pipes until they close or the timeout kills the child's process group.
 */
#include "tests/support/run_binary.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <stdexcept>

extern char** environ;

namespace vyrna::testsupport {

// VYRNA_TEST_BIN, when set and non-empty, takes precedence over the compile-time default. With
// neither, the bare name is looked up through PATH by execvpe.
std::string BinaryPath() {
    if (const char* p = std::getenv("VYRNA_TEST_BIN"); p && *p) return p;
#ifdef VYRNA_TEST_BIN_DEFAULT
    return VYRNA_TEST_BIN_DEFAULT;
#else
    return "vyrna-cli";
#endif
}

Sandbox::Sandbox() {
    // mkdtemp replaces the trailing XXXXXX in place, so tmpl ends up holding the created
    // directory's path.
    std::string tmpl = (std::filesystem::temp_directory_path() / "vyrna-it-XXXXXX").string();
    if (!mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp failed");
    home_ = tmpl;
    std::filesystem::create_directories(home_ + "/.config");
}

// The error_code overload keeps a failed removal from throwing out of the destructor.
Sandbox::~Sandbox() {
    std::error_code ec;
    std::filesystem::remove_all(home_, ec);
}

std::map<std::string, std::string> Sandbox::Env(const RunOptions& opts) const {
    // Usage events stay on this machine unless a test points them at a fake endpoint.
    std::map<std::string, std::string> env{{"HOME", home_}, {"XDG_CONFIG_HOME", ConfigDir()}, {"DO_NOT_TRACK", "1"}};
    // Test values replace the defaults key by key. An empty value is passed through unchanged, and
    // CleanEnvironment later turns it into a removal of that variable.
    for (const auto& [k, v] : opts.env) env[k] = v;
    return env;
}

RunResult Sandbox::Run(const std::vector<std::string>& args, const RunOptions& opts) const {
    std::vector<std::string> argv{BinaryPath()};
    argv.insert(argv.end(), args.begin(), args.end());
    return RunProgram(argv, Env(opts), opts.stdinText, opts.timeout);
}

// Only the listed variables are inherited from the test process. The extra values then overlay
// them, and an empty value erases the key, which is how a test unsets an inherited variable. The
// result comes out sorted by name because the map iterates in key order.
std::vector<std::string> CleanEnvironment(const std::map<std::string, std::string>& extra) {
    std::map<std::string, std::string> envMap;
    for (const char* keep : {"PATH", "LANG", "LC_ALL", "ASAN_OPTIONS", "UBSAN_OPTIONS", "LSAN_OPTIONS",
                             "DBUS_SESSION_BUS_ADDRESS", "VYRNA_TEST_KEYRING"})
        if (const char* v = std::getenv(keep)) envMap[keep] = v;
    for (const auto& [k, v] : extra) {
        if (v.empty()) envMap.erase(k);
        else envMap[k] = v;
    }
    std::vector<std::string> envStrings;
    for (const auto& [k, v] : envMap) envStrings.push_back(k + "=" + v);
    return envStrings;
}

RunResult RunProgram(const std::vector<std::string>& argv, const std::map<std::string, std::string>& extra,
                     const std::string* stdinText, std::chrono::milliseconds timeout) {
    std::vector<std::string> envStrings = CleanEnvironment(extra);
    std::vector<char*> envp, cargv;
    for (auto& s : envStrings) envp.push_back(s.data());
    envp.push_back(nullptr);
    // Works on a copy because execvpe needs non-const char pointers, and argv is const.
    std::vector<std::string> argCopy = argv;
    for (auto& s : argCopy) cargv.push_back(s.data());
    cargv.push_back(nullptr);

    int inPipe[2], outPipe[2], errPipe[2];
    if (pipe2(inPipe, O_CLOEXEC) || pipe2(outPipe, O_CLOEXEC) || pipe2(errPipe, O_CLOEXEC))
        throw std::runtime_error("pipe failed");
    pid_t pid = fork();
    if (pid < 0) throw std::runtime_error("fork failed");
    if (pid == 0) {
        if (stdinText) {
            dup2(inPipe[0], 0);
        } else {
            int devnull = open("/dev/null", O_RDONLY);
            dup2(devnull, 0);
        }
        dup2(outPipe[1], 1);
        dup2(errPipe[1], 2);
        // Puts the child in its own process group, so kill(-pid) at the deadline also reaches any
        // processes it started.
        setpgid(0, 0);
        execvpe(cargv[0], cargv.data(), envp.data());
        _exit(127);
    }
    close(inPipe[0]);
    close(outPipe[1]);
    close(errPipe[1]);
    if (stdinText) {
        // small inputs only: written before reading the outputs
        size_t off = 0;
        // Ignoring SIGPIPE makes a write to a child that has stopped reading fail with an error,
        // instead of killing the test process. The setting stays in effect for the rest of the
        // process.
        signal(SIGPIPE, SIG_IGN);
        while (off < stdinText->size()) {
            ssize_t n = write(inPipe[1], stdinText->data() + off, stdinText->size() - off);
            if (n <= 0) break;
            off += static_cast<size_t>(n);
        }
    }
    close(inPipe[1]);

    RunResult r;
    auto deadline = std::chrono::steady_clock::now() + timeout;
    pollfd fds[2] = {{outPipe[0], POLLIN, 0}, {errPipe[0], POLLIN, 0}};
    int openCount = 2;
    char buf[65536];
    while (openCount > 0) {
        // poll waits at most for the time that is left. For example, with 150 ms left, poll gets
        // 150 as its timeout.
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) {
            r.timedOut = true;
            kill(-pid, SIGKILL);
            break;
        }
        int n = poll(fds, 2, static_cast<int>(left.count()));
        if (n < 0 && errno == EINTR) continue;
        for (int i = 0; i < 2; ++i) {
            if (fds[i].fd < 0 || !(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
            ssize_t got = read(fds[i].fd, buf, sizeof buf);
            if (got > 0) {
                (i == 0 ? r.out : r.err).append(buf, static_cast<size_t>(got));
            } else {
                // A read of zero or an error means this stream is finished. The loop ends only
                // when both streams are finished.
                close(fds[i].fd);
                fds[i].fd = -1;
                --openCount;
            }
        }
    }
    for (auto& f : fds)
        if (f.fd >= 0) close(f.fd);
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    // A child killed by a signal, including the timeout kill, leaves exitCode at the default that
    // RunResult sets.
    if (!r.timedOut && WIFEXITED(status)) r.exitCode = WEXITSTATUS(status);
    return r;
}

}  // namespace vyrna::testsupport
