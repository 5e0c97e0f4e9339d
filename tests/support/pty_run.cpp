/*
 * Starts the binary in a new session whose controlling terminal is a pseudo-terminal on standard
 * input, while standard output and standard error go to pipes. One poll loop reads both pipes and
 * the terminal's master side. Between polls it types the next answer once that answer's prompt
 * shows up in the captured standard error after the previous match. The run ends when both pipes
 * close or the deadline passes. Then whatever the terminal still holds is drained and the exit
 * status is collected.
 */
#include "tests/support/pty_run.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <stdexcept>

namespace vyrna::testsupport {

namespace {

// Reads the terminal settings through the master side. A failed tcgetattr counts as echo off, so
// the answer is then typed at once.
bool echoOn(int master) {
    termios t{};
    return tcgetattr(master, &t) == 0 && (t.c_lflag & ECHO);
}

}  // namespace

PtyResult RunWithTerminal(const Sandbox& sb, const std::vector<std::string>& args,
                          const std::vector<PtyAnswer>& answers, const RunOptions& opts) {
    // O_NOCTTY keeps the test process itself from taking this terminal as its controlling
    // terminal.
    int master = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (master < 0 || grantpt(master) != 0 || unlockpt(master) != 0) throw std::runtime_error("no pty");
    const std::string slaveName = ptsname(master);
    // Held open here too, so that the terminal never hangs up before the child has opened it.
    int heldSlave = open(slaveName.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (heldSlave < 0) throw std::runtime_error("cannot open the pty");
    int outPipe[2], errPipe[2];
    if (pipe2(outPipe, O_CLOEXEC) || pipe2(errPipe, O_CLOEXEC)) throw std::runtime_error("pipe failed");

    // The environment is the sandbox's, filtered the same way RunProgram filters it, so a terminal
    // run and a piped run see the same variables.
    std::vector<std::string> envStrings = CleanEnvironment(sb.Env(opts));
    std::vector<std::string> argv{BinaryPath()};
    argv.insert(argv.end(), args.begin(), args.end());
    std::vector<char*> envp, cargv;
    for (auto& s : envStrings) envp.push_back(s.data());
    envp.push_back(nullptr);
    for (auto& s : argv) cargv.push_back(s.data());
    cargv.push_back(nullptr);

    pid_t pid = fork();
    if (pid < 0) throw std::runtime_error("fork failed");
    if (pid == 0) {
        // After setsid the child has no controlling terminal. Opening the slave without O_NOCTTY
        // then makes it one. Exit 126 marks a failure to open it, and 127 a failed exec.
        setsid();
        int slave = open(slaveName.c_str(), O_RDWR);  // becomes the controlling terminal
        if (slave < 0) _exit(126);
        // Only standard input is the terminal, so prompts written to standard error land in r.err,
        // where the loop looks for them.
        dup2(slave, 0);
        dup2(outPipe[1], 1);
        dup2(errPipe[1], 2);
        execvpe(cargv[0], cargv.data(), envp.data());
        _exit(127);
    }
    close(outPipe[1]);
    close(errPipe[1]);

    PtyResult r;
    const auto deadline = std::chrono::steady_clock::now() + opts.timeout;
    std::chrono::steady_clock::time_point promptSeen{};
    size_t searchFrom = 0;  // where in the error stream the next prompt is looked for
    pollfd fds[3] = {{outPipe[0], POLLIN, 0}, {errPipe[0], POLLIN, 0}, {master, POLLIN, 0}};
    char buf[65536];
    while (fds[0].fd >= 0 || fds[1].fd >= 0) {
        const auto now = std::chrono::steady_clock::now();
        if (now >= deadline) {
            r.timedOut = true;
            kill(pid, SIGKILL);
            break;
        }
        // Answers are consumed strictly in order, and each search starts past the previous match,
        // so a prompt text that appears twice gets two answers in turn.
        if (r.answered < answers.size()) {
            const auto& a = answers[r.answered];
            size_t at = r.err.find(a.prompt, searchFrom);
            if (at != std::string::npos) {
                // Records when the prompt was first found, which starts the two-second wait for
                // echo to go off.
                if (promptSeen == std::chrono::steady_clock::time_point{}) promptSeen = now;
                if (!echoOn(master) || now - promptSeen > std::chrono::seconds(2)) {
                    std::string line = a.text + "\n";
                    if (write(master, line.data(), line.size()) < 0) {
                    }
                    searchFrom = at + a.prompt.size();
                    promptSeen = {};
                    ++r.answered;
                }
            }
        }
        // The 20 ms poll timeout keeps the loop turning, so prompts and the deadline are checked
        // even while the child is silent.
        int n = poll(fds, 3, 20);
        if (n < 0 && errno == EINTR) continue;
        for (int i = 0; i < 3; ++i) {
            if (fds[i].fd < 0 || !(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
            ssize_t got = read(fds[i].fd, buf, sizeof buf);
            if (got > 0) {
                (i == 0 ? r.out : i == 1 ? r.err : r.terminal).append(buf, static_cast<size_t>(got));
            } else if (i == 2) {
                fds[2].fd = -1;  // the master stays open until the end
            } else {
                close(fds[i].fd);
                fds[i].fd = -1;
            }
        }
    }
    for (int i = 0; i < 2; ++i)
        if (fds[i].fd >= 0) close(fds[i].fd);
    // What the terminal still holds.
    fcntl(master, F_SETFL, O_NONBLOCK);
    for (ssize_t got; (got = read(master, buf, sizeof buf)) > 0;) r.terminal.append(buf, static_cast<size_t>(got));
    close(heldSlave);
    close(master);
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    // exitCode is set only for a normal exit that was not killed at the deadline.
    if (!r.timedOut && WIFEXITED(status)) r.exitCode = WEXITSTATUS(status);
    return r;
}

}  // namespace vyrna::testsupport
