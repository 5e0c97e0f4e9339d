// A million-row result through the whole query command: the scripted server streams it, the built
// binary fetches, converts and renders it all as JSON. The reference is a plain driver session that
// reads the same stream in this process without converting or rendering anything.
#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "driver/auth/auth.h"
#include "driver/driver.h"
#include "tests/fakes/vornserver/fake_server.h"

// The spawned children receive this process's environment, including the HOME variables set in
// viaBinary.
extern char** environ;

namespace {

constexpr long kRows = 1000000;
const char* const kRecord = R"([7, "row text", 2.5])";

const std::string kGreeting = vornfake::kNeoLogin;

// The script lines reply with three field names, then stream kRecord kRows times, ending with a
// summary of type r.
std::string streamLines() {
    return "S: SUCCESS {\"fields\": [\"n\", \"s\", \"f\"]}\nS: <STREAM " + std::to_string(kRows) + " " + kRecord +
           " {\"type\": \"r\"}>\n";
}

struct Child {
    pid_t pid = -1;
    // pid stays -1 when spawning fails, and out stays -1 unless stdout was piped.
    int out = -1;  // the read end of its standard output, when captured
};

// argv[0] is used as a path, since posix_spawn does no PATH search. Standard input and error go to
// /dev/null so the child can neither block on input nor clutter output. With pipeOut, the parent
// closes the write end, so reads see end of file once the child closes it. A failed pipe returns a
// default Child.
Child spawn(const std::vector<std::string>& args, const std::string& stdoutFile, bool pipeOut) {
    std::vector<char*> argv;
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    int fds[2] = {-1, -1};
    if (pipeOut) {
        if (::pipe(fds) != 0) return {};
        posix_spawn_file_actions_adddup2(&fa, fds[1], 1);
        posix_spawn_file_actions_addclose(&fa, fds[0]);
        posix_spawn_file_actions_addclose(&fa, fds[1]);
    } else {
        posix_spawn_file_actions_addopen(&fa, 1, stdoutFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    }
    posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
    Child c;
    if (posix_spawn(&c.pid, argv[0], &fa, nullptr, argv.data(), environ) != 0) c.pid = -1;
    posix_spawn_file_actions_destroy(&fa);
    if (pipeOut) {
        ::close(fds[1]);
        c.out = fds[0];
    }
    return c;
}

// The scripted server on an ephemeral port; its port, or 0.
struct Server {
    Child child;
    int port = 0;
    explicit Server(const std::string& scriptPath) {
        child = spawn({VORN_FAKE_SERVER_BIN, "--timeout", "60000", scriptPath}, "", true);
        if (child.pid < 0) return;
        std::string line;
        char ch;
        while (::read(child.out, &ch, 1) == 1 && ch != '\n') line += ch;
        if (line.rfind("ready ", 0) == 0) port = std::atoi(line.c_str() + 6);
    }
    // Whether the script was played exactly.
    bool Wait() {
        int status = 0;
        if (child.pid < 0 || ::waitpid(child.pid, &status, 0) < 0) return false;
        ::close(child.out);
        // True only if the script ran to a normal exit with status 0.
        return WIFEXITED(status) && WEXITSTATUS(status) == 0;
    }
};

std::string writeScript(const std::string& dir, const std::string& name, const std::string& body) {
    std::string path = dir + "/" + name;
    std::ofstream(path) << body;
    return path;
}

struct Figure {
    double seconds = 0;
    long peakKiB = 0;
    long rows = 0;
    bool ok = false;
};

// The binary, fetching all rows and writing all of them as JSON into a file.
Figure viaBinary(const std::string& dir) {
    // The statement must match the script's RUN line exactly, since the scripted server checks
    // what the client sends.
    const std::string stmt = "UNWIND range(1, 1000000) AS i RETURN 7 AS n, 'row text' AS s, 2.5 AS f";
    // An explicit transaction: BEGIN, RUN, PULL, then COMMIT, with GOODBYE marked optional by C?.
    Server server(writeScript(dir, "query.script",
                              kGreeting + "C: BEGIN {\"db\": \"neo\"}\nS: SUCCESS {}\nC: RUN \"" + stmt +
                                  "\" {} {}\nC: PULL {\"n\": 1000}\n" + streamLines() +
                                  "C: COMMIT\nS: SUCCESS {}\nC?: GOODBYE\n"));
    Figure f;
    if (!server.port) return f;
    const std::string out = dir + "/out.json";
    ::setenv("HOME", dir.c_str(), 1);
    ::setenv("XDG_CONFIG_HOME", (dir + "/.config").c_str(), 1);
    ::setenv("DO_NOT_TRACK", "1", 1);
    // The timing includes process start-up as well as the fetch, conversion and rendering.
    auto start = std::chrono::steady_clock::now();
    Child c = spawn({VYRNA_CLI_BIN, "query", stmt, "--rw", "--max-rows", "0", "--format", "json", "--uri",
                     "vorn://127.0.0.1:" + std::to_string(server.port), "-u", "neo", "-p", "pw", "-d", "neo"},
                    out, false);
    int status = 0;
    rusage u{};
    // wait4 returns the child's own resource use; its ru_maxrss is the binary's peak, separate
    // from this process.
    if (c.pid < 0 || ::wait4(c.pid, &status, 0, &u) < 0) return f;
    f.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    f.peakKiB = u.ru_maxrss;
    // Each row object in the output holds the text value once.
    std::ifstream in(out);
    std::string line;
    // Counts output lines that contain the text, so it matches the row count when each row object
    // sits on its own line.
    while (std::getline(in, line))
        if (line.find("\"row text\"") != std::string::npos) f.rows++;
    // Success requires the script to have been played exactly and the binary to have exited with
    // status 0.
    f.ok = server.Wait() && WIFEXITED(status) && WEXITSTATUS(status) == 0;
    return f;
}

// A plain auto-commit session reading every record of the same stream.
Figure viaSession(const std::string& dir) {
    const std::string stmt = "UNWIND range(1, 1000000) AS i RETURN 7 AS n, 'row text' AS s, 2.5 AS f";
    // Auto-commit: the database goes in the RUN metadata and there is no BEGIN or COMMIT.
    Server server(writeScript(dir, "session.script",
                              kGreeting + "C: RUN \"" + stmt + "\" {} {\"db\": \"neo\"}\nC: PULL {\"n\": 1000}\n" +
                                  streamLines() + "C?: GOODBYE\n"));
    Figure f;
    if (!server.port) return f;
    const auto ctx = platform::Context::Background();
    auto start = std::chrono::steady_clock::now();
    {
        auto d = vyrna::NewDriver("vorn://127.0.0.1:" + std::to_string(server.port), vyrna::BasicAuth("neo", "pw"));
        if (!d.ok()) {
            std::fprintf(stderr, "driver: %s\n", d.error().Message().c_str());
            return f;
        }
        auto s = (*d)->NewSession(ctx, {.DatabaseName = "neo"});
        auto r = s->Run(ctx, stmt);
        if (r.ok()) {
            while ((*r)->Next(ctx)) f.rows++;
            f.ok = !(*r)->Err();
        } else {
            std::fprintf(stderr, "run: %s\n", r.error().Message().c_str());
        }
        (void)s->Close(ctx);
        (void)(*d)->Close(ctx);
    }
    f.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    rusage u{};
    // RUSAGE_SELF covers this process only, not the binary spawned earlier.
    getrusage(RUSAGE_SELF, &u);
    f.peakKiB = u.ru_maxrss;
    f.ok = server.Wait() && f.ok;
    return f;
}

}  // namespace

int main() {
    char tmpl[] = "/tmp/query-render-bench-XXXXXX";
    // mkdtemp replaces the X's with a unique suffix; both runs write their scripts and output into
    // that directory.
    if (!::mkdtemp(tmpl)) return 1;
    const std::string dir = tmpl;
    auto ours = viaBinary(dir);
    auto ref = viaSession(dir);
    std::system(("rm -rf '" + dir + "'").c_str());

    // A run that never finished reports a rate of 0 instead of dividing by zero.
    auto rate = [](const Figure& f) { return f.seconds > 0 ? double(f.rows) / f.seconds : 0.0; };
    std::printf("query --format json --max-rows 0, %ld rows: %.0f rows/s (%.2fs), peak RSS %ld KiB\n", ours.rows,
                rate(ours), ours.seconds, ours.peakKiB);
    std::printf("reference, a plain session reading the same stream: %.0f rows/s (%.2fs), peak RSS %ld KiB\n",
                rate(ref), ref.seconds, ref.peakKiB);
    std::printf("ratio (query/session rows per second): %.3f\n", rate(ref) > 0 ? rate(ours) / rate(ref) : 0.0);
    // Fails unless both runs succeeded and each delivered exactly kRows rows.
    if (!ours.ok || ours.rows != kRows || !ref.ok || ref.rows != kRows) {
        std::printf("FAIL: a result did not arrive whole (query %ld rows, session %ld rows)\n", ours.rows, ref.rows);
        return 1;
    }
    return 0;
}
