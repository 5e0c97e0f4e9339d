// A session streams a million records from the scripted server over loopback, beside a plain
// socket loop that reads the same bytes from the same server in the same run (at once, and in
// step with the batches as a session must), and beside the
// message reader and decoder alone on a copy of those bytes in memory: what decoding leaves of the
// gap is the session's own overhead.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "driver/auth/auth.h"
#include "driver/driver.h"
#include "driver/internal/vorn/incoming.h"

extern char** environ;

namespace {

constexpr int kRecords = 1000000;
// Records are consumed one by one, so memory follows the fetch size (1,000 records), not the
// result (tens of MB).
constexpr long kRssLimitKiB = 32 * 1024;

const char* kScript = R"(!: VERSION 5.8
!: CONNECTION REPEAT 4
C: HELLO ...
S: SUCCESS {"server": "Vyrna/5.20.0", "connection_id": "bench-1"}
C: LOGON ...
S: SUCCESS {}
C: RUN ...
S: SUCCESS {"fields": ["i", "name", "score"], "t_first": 1}
C: PULL ...
S: <STREAM 1000000 [123456, "a name of some length", 3.25] {"type": "r", "t_last": 5}>
C?: GOODBYE
)";

struct Server {
    pid_t pid = -1;
    int port = 0;
};

Server Spawn(const std::string& exe, const std::string& scriptPath) {
    int out[2];
    if (pipe(out) != 0) std::abort();
    std::vector<std::string> args = {exe, "--timeout", "60000", scriptPath};
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    Server s;
    if (posix_spawn(&s.pid, exe.c_str(), &actions, nullptr, argv.data(), environ) != 0) {
        std::fprintf(stderr, "cannot start %s\n", exe.c_str());
        std::exit(2);
    }
    posix_spawn_file_actions_destroy(&actions);
    close(out[1]);
    std::string line;
    char c;
    while (read(out[0], &c, 1) == 1 && c != '\n') line += c;
    close(out[0]);
    if (line.rfind("ready ", 0) != 0) {
        std::fprintf(stderr, "server did not start: %s\n", line.c_str());
        std::exit(2);
    }
    s.port = std::stoi(line.substr(6));
    return s;
}

int Dial(int port) {
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) std::abort();
    return fd;
}

// Forwards one connection to the server, keeping what the client sent and writing what it got to
// a file (kept out of memory, so the session's peak RSS stays its own).
struct Proxy {
    int listenFd = -1, port = 0;
    std::string clientBytes;
    size_t serverBytes = 0;
    // For each read from the client: the server bytes it had got before, and where its bytes end.
    std::vector<std::pair<size_t, size_t>> turns;
    std::string capturePath;
    std::thread t;

    void Start(int upstreamPort) {
        std::FILE* capture = std::fopen(capturePath.c_str(), "wb");
        if (!capture) std::abort();
        listenFd = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof a;
        if (bind(listenFd, reinterpret_cast<sockaddr*>(&a), len) != 0 || listen(listenFd, 1) != 0) std::abort();
        getsockname(listenFd, reinterpret_cast<sockaddr*>(&a), &len);
        port = ntohs(a.sin_port);
        t = std::thread([this, upstreamPort, capture] {
            int client = accept(listenFd, nullptr, nullptr);
            int server = Dial(upstreamPort);
            std::vector<char> buf(1 << 16);
            pollfd fds[2] = {{client, POLLIN, 0}, {server, POLLIN, 0}};
            for (;;) {
                if (poll(fds, 2, -1) <= 0) break;
                bool done = false;
                for (int i = 0; i < 2; i++) {
                    if (!(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
                    ssize_t n = read(fds[i].fd, buf.data(), buf.size());
                    if (n <= 0) {
                        done = true;
                        break;
                    }
                    if (i == 0) {
                        clientBytes.append(buf.data(), static_cast<size_t>(n));
                        turns.emplace_back(serverBytes, clientBytes.size());
                    } else {
                        serverBytes += static_cast<size_t>(n);
                        if (std::fwrite(buf.data(), 1, static_cast<size_t>(n), capture) != static_cast<size_t>(n))
                            std::abort();
                    }
                    if (write(fds[1 - i].fd, buf.data(), static_cast<size_t>(n)) != n) done = true;
                }
                if (done) break;
            }
            close(client);
            close(server);
            std::fclose(capture);
        });
    }
    void Join() {
        t.join();
        close(listenFd);
    }
};

// Reads until `total` bytes came in all; false when the stream ended first.
bool ReadUntil(int fd, size_t& got, size_t total, std::vector<char>& buf) {
    while (got < total) {
        ssize_t n = read(fd, buf.data(), buf.size());
        if (n <= 0) return false;
        got += static_cast<size_t>(n);
    }
    return true;
}

// A plain socket loop again, but sending each piece the client sent only once the bytes the
// client had by then came in: one round trip per batch, as the session must wait for each.
size_t LockstepReplay(int port, const Proxy& proxy) {
    int fd = Dial(port);
    std::vector<char> buf(1 << 16);
    size_t got = 0, sent = 0;
    for (auto [needed, end] : proxy.turns) {
        if (!ReadUntil(fd, got, needed, buf)) break;
        if (write(fd, proxy.clientBytes.data() + sent, end - sent) != static_cast<ssize_t>(end - sent)) std::abort();
        sent = end;
    }
    (void)ReadUntil(fd, got, proxy.serverBytes, buf);
    close(fd);
    return got;
}

// CPU seconds of the calling thread, user and system.
double ThreadCpuSecs() {
    rusage u{};
    getrusage(RUSAGE_THREAD, &u);
    auto secs = [](const timeval& t) { return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6; };
    return secs(u.ru_utime) + secs(u.ru_stime);
}

long PeakRssKiB() {
    rusage u{};
    getrusage(RUSAGE_SELF, &u);
    return u.ru_maxrss;
}

// Streams every record through a session; the records seen.
long StreamThroughSession(int port) {
    auto driver = vyrna::NewDriver("vorn://127.0.0.1:" + std::to_string(port), vyrna::BasicAuth("bench", "bench"));
    if (!driver.ok()) {
        std::fprintf(stderr, "driver: %s\n", driver.error().Message().c_str());
        std::exit(2);
    }
    auto ctx = platform::Context::Background();
    auto session = (*driver)->NewSession(ctx, {});
    long n = 0;
    auto result = session->Run(ctx, "UNWIND range(1, 1000000) AS i RETURN i, 'a name of some length', 3.25");
    if (!result.ok()) {
        std::fprintf(stderr, "run: %s\n", result.error().Message().c_str());
        std::exit(2);
    }
    while ((*result)->Next(ctx)) n++;
    if (auto err = (*result)->Err()) {
        std::fprintf(stderr, "stream: %s\n", err.Message().c_str());
        std::exit(2);
    }
    (void)(*result)->Consume(ctx);
    (void)session->Close(ctx);
    (void)(*driver)->Close(ctx);
    return n;
}

// The captured bytes, served from memory the way a socket serves them.
class MemoryStream final : public vyrna::internal::racing::Stream {
public:
    explicit MemoryStream(std::span<const uint8_t> bytes) : bytes_(bytes) {}
    vyrna::internal::racing::Attempt TryRead(std::span<uint8_t> buf) override {
        vyrna::internal::racing::Attempt a;
        a.n = std::min(buf.size(), bytes_.size() - at_);
        if (a.n == 0 && !buf.empty()) a.err = platform::NewError("end of capture");
        std::memcpy(buf.data(), bytes_.data() + at_, a.n);
        at_ += a.n;
        return a;
    }
    vyrna::internal::racing::Attempt TryWrite(std::span<const uint8_t> buf) override { return {buf.size(), 0, {}}; }
    int Fd() const override { return -1; }

private:
    std::span<const uint8_t> bytes_;
    size_t at_ = 0;
};

// Reads and decodes every message of the capture (after the 4-byte version reply) into records,
// each one handed out and dropped as a consumer would; the records decoded.
long DecodeCapture(std::span<const uint8_t> capture) {
    namespace vorn = vyrna::internal::vorn;
    MemoryStream in(capture.subspan(std::min<size_t>(4, capture.size())));
    vorn::Incoming incoming;
    vorn::Response resp;
    vyrna::db::Record delivered;
    auto ctx = platform::Context::Background();
    long n = 0;
    while (!incoming.next(ctx, in, resp)) {
        if (!resp.isRecord()) continue;
        delivered = std::move(resp.record);
        n++;
    }
    return n;
}

std::vector<uint8_t> ReadFile(const std::string& path) {
    std::ifstream f(path, std::ios::binary | std::ios::ate);
    std::vector<uint8_t> bytes(static_cast<size_t>(f.tellg()));
    f.seekg(0);
    f.read(reinterpret_cast<char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    return bytes;
}

}  // namespace

int main() {
    const char* env = std::getenv("VORN_FAKE_SERVER");
    std::string exe = env ? env : VORN_FAKE_SERVER_BIN;
    const char* tmp = std::getenv("TMPDIR");
    std::string scriptPath = std::string(tmp ? tmp : "/tmp") + "/session_bench_" + std::to_string(getpid()) + ".script";
    std::ofstream(scriptPath) << kScript;
    Server server = Spawn(exe, scriptPath);
    const long rssStart = PeakRssKiB();

    // 1: through a proxy, to learn the bytes each side sends.
    Proxy proxy;
    proxy.capturePath = scriptPath + ".capture";
    proxy.Start(server.port);
    long seenProxied = StreamThroughSession(proxy.port);
    proxy.Join();

    // 2: the session straight to the server.
    auto t0 = std::chrono::steady_clock::now();
    const double cpu0 = ThreadCpuSecs();
    long seen = StreamThroughSession(server.port);
    const double driverCpuSecs = ThreadCpuSecs() - cpu0;
    double driverSecs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    const long rssEnd = PeakRssKiB();

    // 3: a plain socket loop: send what the client sent, read as many bytes as it got.
    int fd = Dial(server.port);
    auto t1 = std::chrono::steady_clock::now();
    if (write(fd, proxy.clientBytes.data(), proxy.clientBytes.size()) != static_cast<ssize_t>(proxy.clientBytes.size()))
        std::abort();
    std::vector<char> buf(1 << 16);
    size_t got = 0;
    (void)ReadUntil(fd, got, proxy.serverBytes, buf);
    double rawSecs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t1).count();
    close(fd);

    // 3b: the same in lockstep with the batches.
    auto t3 = std::chrono::steady_clock::now();
    size_t gotLockstep = LockstepReplay(server.port, proxy);
    double lockstepSecs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t3).count();
    int status = 0;
    waitpid(server.pid, &status, 0);
    std::remove(scriptPath.c_str());

    // 4: the reader and decoder alone, on the bytes the server sent.
    std::vector<uint8_t> capture = ReadFile(proxy.capturePath);
    std::remove(proxy.capturePath.c_str());
    (void)DecodeCapture(capture);  // warms the allocator the way the proxied run warmed the session
    auto t2 = std::chrono::steady_clock::now();
    long decoded = DecodeCapture(capture);
    double decodeSecs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t2).count();

    const double mb = static_cast<double>(proxy.serverBytes) / 1e6;
    const double ratio = rawSecs / driverSecs;
    const long growth = rssEnd - rssStart;
    std::printf("session: %ld records (%.1f MB) in %.3f s: %.0f records/s, %.1f MB/s\n", seen, mb, driverSecs,
                seen / driverSecs, mb / driverSecs);
    // What is not CPU was spent waiting for the server: one round trip per batch, and its pace.
    std::printf("session CPU: %.3f s (%.0f%% of its time)\n", driverCpuSecs, 100 * driverCpuSecs / driverSecs);
    std::printf("decode only: %ld records in %.3f s: %.0f records/s, %.1f MB/s\n", decoded, decodeSecs,
                decoded / decodeSecs, mb / decodeSecs);
    std::printf("raw socket loop: %zu bytes in %.3f s: %.1f MB/s\n", got, rawSecs, mb / rawSecs);
    std::printf("raw lockstep loop (one round trip per batch): %zu bytes in %.3f s: %.1f MB/s, session/lockstep: %.2f\n",
                gotLockstep, lockstepSecs, mb / lockstepSecs, lockstepSecs / driverSecs);
    std::printf("ratio session/raw: %.2f (target >= 0.50), decode-only/raw: %.2f, session/decode-only: %.2f\n",
                ratio, rawSecs / decodeSecs, decodeSecs / driverSecs);
    std::printf("peak RSS: %ld KiB, growth over both streams: %ld KiB (target < %ld)\n", rssEnd, growth, kRssLimitKiB);
    bool ok = seen == kRecords && seenProxied == kRecords && decoded == kRecords && capture.size() == proxy.serverBytes &&
              got == proxy.serverBytes && gotLockstep == proxy.serverBytes && ratio >= 0.5 &&
              growth < kRssLimitKiB && WIFEXITED(status) && WEXITSTATUS(status) == 0;
    if (!ok) std::printf("session benchmark missed its target\n");
    return ok ? 0 : 1;
}
