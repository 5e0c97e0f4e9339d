// Test helper: runs testdata/responder.py on a loopback port and stops it at scope end.
#pragma once

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

// Passed to posix_spawn so the child inherits this process's environment.
extern char** environ;

namespace mdnstest {

// Starts the responder script in its constructor and owns it. The destructor ends the child with
// SIGTERM, reaps it and removes the question log.
class Responder {
public:
    // mode: full, split, garbage, zero or silent (see responder.py).
    Responder(const std::string& service, const std::string& label, int port, const std::string& mode) {
        // mkstemp only reserves a unique log path. The descriptor is closed at once, and the
        // script receives the path as its last argument.
        char tmpl[] = "/tmp/mdns-responder-XXXXXX";
        int lfd = mkstemp(tmpl);
        if (lfd >= 0) close(lfd);
        log_ = tmpl;
        std::string script = std::string(VYRNA_SOURCE_DIR) + "/platform/mdns/testdata/responder.py";
        std::vector<std::string> args = {"/usr/bin/python3", script, service, label, std::to_string(port), mode, log_};
        std::vector<char*> argv;
        for (auto& a : args) argv.push_back(a.data());
        argv.push_back(nullptr);
        int fds[2];
        if (pipe(fds) != 0) return;
        posix_spawn_file_actions_t fa;
        posix_spawn_file_actions_init(&fa);
        // The child's standard output goes into the pipe, and its first line is read as the port
        // it is using.
        posix_spawn_file_actions_adddup2(&fa, fds[1], 1);
        posix_spawn_file_actions_addclose(&fa, fds[0]);
        if (posix_spawn(&pid_, argv[0], &fa, nullptr, argv.data(), environ) != 0) pid_ = -1;
        posix_spawn_file_actions_destroy(&fa);
        // Closing the parent's write end lets fgets see end of file when no child holds the pipe,
        // instead of blocking.
        close(fds[1]);
        FILE* out = fdopen(fds[0], "r");
        char line[64] = {};
        // If the output is unreadable, or the pipe failed, port_ stays 0, which callers can test
        // with port().
        if (out && fgets(line, sizeof line, out)) port_ = std::atoi(line);
        if (out) fclose(out);
    }
    ~Responder() {
        if (pid_ > 0) {
            kill(pid_, SIGTERM);
            int st;
            waitpid(pid_, &st, 0);
        }
        if (!log_.empty()) unlink(log_.c_str());
    }
    int port() const { return port_; }
    std::string target() const { return "127.0.0.1:" + std::to_string(port_); }
    // The questions it received, one "<name> <type> <qu>" per line.
    std::string questions() const {
        std::ifstream f(log_);
        std::stringstream ss;
        ss << f.rdbuf();
        return ss.str();
    }

private:
    // Stays -1 unless the spawn succeeded; the destructor signals only positive ids.
    pid_t pid_ = -1;
    int port_ = 0;
    std::string log_;
};

}  // namespace mdnstest
