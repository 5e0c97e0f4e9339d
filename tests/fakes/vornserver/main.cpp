// vorn-fake-server: plays a script of Vorn messages against one or more client connections.
// Prints "ready <port>" (or "ready unix:<path>") once listening; exits 0 when every connection
// of the script was played exactly, 1 after a mismatch (reported on stderr), 2 on bad usage.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iostream>
#include <iterator>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "tests/fakes/vornserver/script.h"
#include "tests/fakes/vornserver/wire.h"

namespace vornfake {
namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

// Stop writes one byte into this pipe and nobody ever reads it. The read end therefore stays
// readable and wakes every poll in WaitFd and in <DELAY>, in any thread, at once.
int g_stopPipe[2] = {-1, -1};
// Set only by Stop. Connections and the accept loop check it to end early.
std::atomic<bool> g_stopped{false};
// Decides the exit code: 1 when set, 0 otherwise.
std::atomic<bool> g_failed{false};
// Keeps report lines from parallel connections from interleaving on stderr.
std::mutex g_reportMu;
// Defaults to 10 seconds; --timeout replaces it. Each accept, handshake, message read and write
// gets its own deadline of this length.
milliseconds g_timeout{10000};

void Stop() {
  // exchange lets only the first caller write, so the pipe never holds more than one byte.
  if (!g_stopped.exchange(true)) {
    const char c = 'x';
    [[maybe_unused]] auto n = write(g_stopPipe[1], &c, 1);
  }
}

void Fail(int conn, const std::string& msg) {
  {
    std::lock_guard lock(g_reportMu);
    std::cerr << "vorn-fake-server: connection #" << conn << ": " << msg << std::endl;
  }
  g_failed = true;
  Stop();  // a failed script ends the run at once instead of waiting for time-outs
}

// Result of every I/O helper. Eof is a clean close by the client; Error is anything else that
// breaks the connection.
enum class Io { Ok, Eof, Timeout, Stopped, Error };

// Waits until fd is ready for `events`, the deadline passes or the server stops.
Io WaitFd(int fd, short events, Clock::time_point deadline) {
  // EINTR, or a wake with neither fd ready, loops and works out the time left again. Each poll
  // lasts at most 1 s.
  for (;;) {
    if (g_stopped) return Io::Stopped;
    const auto left = std::chrono::duration_cast<milliseconds>(deadline - Clock::now()).count();
    if (left <= 0) return Io::Timeout;
    pollfd fds[2] = {{fd, events, 0}, {g_stopPipe[0], POLLIN, 0}};
    const int r = poll(fds, 2, static_cast<int>(std::min<long long>(left, 1000)));
    if (r < 0 && errno != EINTR) return Io::Error;
    // The stop pipe is checked first, so a stop wins over data that is ready at the same moment.
    if (r > 0 && fds[1].revents) return Io::Stopped;
    if (r > 0 && fds[0].revents) return Io::Ok;
  }
}

// Owns one accepted socket and its optional SSL object. The socket is non-blocking, so every
// helper waits through WaitFd and gives up at its deadline or on a stop.
class Conn {
 public:
  Conn(int fd, SSL* ssl) : fd_(fd), ssl_(ssl) {}
  // Close can safely run twice, so the destructor may follow a <CLOSE> step.
  ~Conn() { Close(); }
  Conn(const Conn&) = delete;
  Conn& operator=(const Conn&) = delete;

  void Close() {
    if (ssl_) {
      SSL_free(ssl_);
      ssl_ = nullptr;
    }
    if (fd_ >= 0) {
      close(fd_);
      fd_ = -1;
    }
  }

  // TLS handshake; false with the reason.
  bool Accept(std::string& why) {
    // On the non-blocking socket SSL_accept keeps returning WANT_READ or WANT_WRITE until data
    // moves. The whole handshake shares one deadline.
    const auto deadline = Clock::now() + g_timeout;
    for (;;) {
      const int r = SSL_accept(ssl_);
      if (r == 1) return true;
      const int e = SSL_get_error(ssl_, r);
      if (e == SSL_ERROR_WANT_READ || e == SSL_ERROR_WANT_WRITE) {
        if (WaitFd(fd_, e == SSL_ERROR_WANT_READ ? POLLIN : POLLOUT, deadline) != Io::Ok) {
          why = "TLS handshake did not finish";
          return false;
        }
        continue;
      }
      char buf[256];
      // Takes the oldest OpenSSL error in the queue as the reason text.
      ERR_error_string_n(ERR_get_error(), buf, sizeof buf);
      why = std::string("TLS handshake failed: ") + buf;
      return false;
    }
  }

  // Reads up to n bytes (at least one) before the deadline.
  Io ReadSome(char* buf, size_t n, size_t& got, Clock::time_point deadline) {
    for (;;) {
      if (ssl_) {
        // Decrypted bytes waiting in OpenSSL are invisible to poll, so waiting first would stall
        // on data that is already there.
        if (SSL_pending(ssl_) == 0) {
          const Io w = WaitFd(fd_, POLLIN, deadline);
          if (w != Io::Ok) return w;
        }
        const int r = SSL_read(ssl_, buf, static_cast<int>(n));
        if (r > 0) {
          got = static_cast<size_t>(r);
          return Io::Ok;
        }
        const int e = SSL_get_error(ssl_, r);
        // A read may first need more records or a write. The loop retries and waits again only
        // when nothing is pending.
        if (e == SSL_ERROR_WANT_READ || e == SSL_ERROR_WANT_WRITE) continue;
        if (e == SSL_ERROR_ZERO_RETURN) return Io::Eof;
        // SYSCALL with an empty error queue is taken as the client dropping the socket without a
        // TLS close, so it counts as end of stream.
        return e == SSL_ERROR_SYSCALL && ERR_peek_error() == 0 ? Io::Eof : Io::Error;
      }
      const Io w = WaitFd(fd_, POLLIN, deadline);
      if (w != Io::Ok) return w;
      const ssize_t r = recv(fd_, buf, n, 0);
      if (r > 0) {
        got = static_cast<size_t>(r);
        return Io::Ok;
      }
      if (r == 0) return Io::Eof;
      if (errno == EAGAIN || errno == EINTR) continue;
      // A reset from the client counts as a close rather than a broken connection.
      return errno == ECONNRESET ? Io::Eof : Io::Error;
    }
  }

  // Reads exactly n bytes; an end of stream after some of them is an error.
  Io ReadFull(std::string& out, size_t n, Clock::time_point deadline) {
    // Reads blocks of up to 4096 bytes into buffered_ and hands out only n bytes. Example: when
    // opening and message arrive in one packet, ReadFull(magic, 4) buffers all of it, returns 4
    // bytes and keeps the rest for later calls.
    out.clear();
    while (out.size() < n) {
      char buf[4096];
      size_t got = 0;
      const size_t want = std::min(sizeof buf, n - out.size());
      if (!buffered_.empty()) {
        got = std::min(want, buffered_.size());
        out.append(buffered_, 0, got);
        buffered_.erase(0, got);
        continue;
      }
      const Io r = ReadSome(buf, sizeof buf, got, deadline);
      // End of stream before any byte stays Eof, so callers can tell a clean close. After a
      // partial read it becomes Error.
      if (r != Io::Ok) return r == Io::Eof && !out.empty() ? Io::Error : r;
      buffered_.append(buf, got);
    }
    return Io::Ok;
  }

  Io Write(std::string_view data) {
    // The whole of data must go within one g_timeout, in pieces of at most 1 MiB so a piece's size
    // fits SSL_write's int.
    const auto deadline = Clock::now() + g_timeout;
    size_t off = 0;
    while (off < data.size()) {
      if (g_stopped) return Io::Stopped;
      const size_t n = std::min<size_t>(data.size() - off, 1 << 20);
      if (ssl_) {
        const int r = SSL_write(ssl_, data.data() + off, static_cast<int>(n));
        if (r > 0) {
          off += static_cast<size_t>(r);
          continue;
        }
        const int e = SSL_get_error(ssl_, r);
        if (e != SSL_ERROR_WANT_READ && e != SSL_ERROR_WANT_WRITE) return Io::Error;
        const Io w = WaitFd(fd_, e == SSL_ERROR_WANT_READ ? POLLIN : POLLOUT, deadline);
        if (w != Io::Ok) return w;
        continue;
      }
      const ssize_t r = send(fd_, data.data() + off, n, MSG_NOSIGNAL);
      if (r > 0) {
        off += static_cast<size_t>(r);
        continue;
      }
      // A full send buffer waits for POLLOUT and then retries from the same offset.
      if (r < 0 && (errno == EAGAIN || errno == EINTR)) {
        const Io w = WaitFd(fd_, POLLOUT, deadline);
        if (w != Io::Ok) return w;
        continue;
      }
      return Io::Error;
    }
    return Io::Ok;
  }

 private:
  int fd_;
  SSL* ssl_;
  std::string buffered_;
};

// Ok and Stopped both fall to "stopped"; callers never report Stopped.
const char* IoText(Io r) {
  switch (r) {
    case Io::Eof: return "the client closed the connection";
    case Io::Timeout: return "the client sent nothing in time";
    case Io::Error: return "the connection failed";
    default: return "stopped";
  }
}

// One chunked message; keep-alives before its first chunk are skipped.
Io ReadMessage(Conn& conn, std::string& body) {
  body.clear();
  // The whole message shares one deadline, keep-alives included, so a client that sends only
  // keep-alives still times out.
  const auto deadline = Clock::now() + g_timeout;
  bool started = false;
  for (;;) {
    std::string header;
    Io r = conn.ReadFull(header, 2, deadline);
    if (r != Io::Ok) return started && r == Io::Eof ? Io::Error : r;
    // Big-endian length: the bytes 00 0D give 13.
    const size_t n = (static_cast<uint8_t>(header[0]) << 8) | static_cast<uint8_t>(header[1]);
    // Once a chunk has come, a zero length ends the message. Before that, it is a keep-alive and
    // is skipped.
    if (n == 0) {
      if (started) return Io::Ok;
      continue;
    }
    started = true;
    std::string chunk;
    r = conn.ReadFull(chunk, n, deadline);
    if (r != Io::Ok) return r == Io::Eof ? Io::Error : r;
    body += chunk;
  }
}

std::string Byte4(uint8_t a, uint8_t b, uint8_t c, uint8_t d) {
  return std::string{static_cast<char>(a), static_cast<char>(b), static_cast<char>(c), static_cast<char>(d)};
}

// Base-128 varint with the low 7 bits first and the high bit marking that another byte follows.
// 300 gives AC 02, and 0 gives the single byte 00.
std::string Varint(uint64_t v) {
  std::string out;
  do {
    uint8_t b = v & 0x7F;
    v >>= 7;
    if (v) b |= 0x80;
    out.push_back(static_cast<char>(b));
  } while (v);
  return out;
}

// Plays one script block on one connection: handshake, steps in order, then a check that the
// client sends nothing more. pending_ holds a fetched message not yet matched, last_ the last
// matched one for <STREAM>, and received_ the history shown in reports.
class Player {
 public:
  Player(Conn& conn, const Block& block, int number) : conn_(conn), block_(block), number_(number) {}

  void Play() {
    if (!Handshake()) return;
    for (const Step& step : block_.steps) {
      if (g_stopped || !Run(step)) return;
    }
    // Reached only when every step returned true.
    Drain(false);
  }

 private:
  // Always returns false, so callers can return Failed(...) directly. After a stop nothing is
  // reported, so one failure is not followed by echoes from other connections.
  bool Failed(const std::string& msg) {
    if (g_stopped) return false;
    std::string report = msg;
    if (!received_.empty()) {
      report += "\n  received on this connection:";
      // Only the last 20 messages are listed. With 25 received, the report says "5 earlier
      // messages" and lists messages 6 to 25.
      const size_t from = received_.size() > 20 ? received_.size() - 20 : 0;
      if (from) report += "\n    ... " + std::to_string(from) + " earlier messages";
      for (size_t i = from; i < received_.size(); ++i) report += "\n    C: " + received_[i];
    }
    Fail(number_, report);
    return false;
  }

  bool Send(std::string_view bytes, const Step& step) {
    const Io r = conn_.Write(bytes);
    // A stop ends the block without a report.
    if (r == Io::Ok || r == Io::Stopped) return r == Io::Ok;
    return Failed("line " + std::to_string(step.line) + ": sending failed (" + IoText(r) + "): " + step.text);
  }

  bool Handshake() {
    const auto deadline = Clock::now() + g_timeout;
    std::string magic, proposals;
    Io r = conn_.ReadFull(magic, 4, deadline);
    // The 4-byte magic, then 16 bytes of proposals: 20 bytes in all.
    if (r == Io::Ok) r = conn_.ReadFull(proposals, 16, deadline);
    if (r != Io::Ok) return r == Io::Stopped ? false : Failed(std::string("handshake: ") + IoText(r));
    if (magic != Byte4(0x60, 0x60, 0xB0, 0x17)) return Failed("handshake: expected the magic 6060b017, got " + Hex(magic));
    const auto& hs = block_.handshake;
    // Proposals are compared only when the script gives them.
    if (hs.proposals && *hs.proposals != proposals)
      return Failed("handshake: expected proposals " + Hex(*hs.proposals) + ", got " + Hex(proposals));
    switch (hs.kind) {
      case Handshake::Kind::Version:
        // Version 5.4 is written as 00 00 04 05.
        return conn_.Write(Byte4(0, 0, hs.version.minor, hs.version.major)) == Io::Ok ||
               Failed("handshake: writing the version failed");
      case Handshake::Kind::Raw:
        return conn_.Write(hs.raw) == Io::Ok || Failed("handshake: writing the reply failed");
      case Handshake::Kind::Http: {
        const std::string reply =
            "HTTP/1.1 400 Bad Request\r\nContent-Type: text/plain\r\nContent-Length: 0\r\n"
            "Connection: close\r\n\r\n";
        // Returns false whatever the write did. The connection ends after the reply without
        // running steps and without a failure.
        [[maybe_unused]] Io ignored = conn_.Write(reply);
        return false;
      }
      case Handshake::Kind::Manifest:
        return Manifest();
    }
    return false;
  }

  bool Manifest() {
    const auto& hs = block_.handshake;
    // The offers: 00 00 01 FF, the varint count, then 00 back minor major for each offer, and a
    // varint 0 closing the list.
    std::string out = Byte4(0, 0, 1, 0xFF) + Varint(hs.offers.size());
    for (const Offer& o : hs.offers) out += Byte4(0, o.back, o.minor, o.major);
    out += Varint(0);
    if (conn_.Write(out) != Io::Ok) return Failed("manifest: writing the offers failed");
    const auto deadline = Clock::now() + g_timeout;
    std::string choice, cap;
    Io r = conn_.ReadFull(choice, 4, deadline);
    // The capability mask is a varint of at most 10 bytes; the loop stops at the first byte
    // without the high bit.
    for (int i = 0; r == Io::Ok && i < 10; ++i) {
      std::string b;
      r = conn_.ReadFull(b, 1, deadline);
      cap += b;
      if (r == Io::Ok && !(static_cast<uint8_t>(b[0]) & 0x80)) break;
    }
    if (r != Io::Ok) return r == Io::Stopped ? false : Failed(std::string("manifest: ") + IoText(r) + " before choosing");
    const bool gaveUp = choice == Byte4(0, 0, 0, 0);
    if (hs.checkChoice) {
      // A major of 0 in the script is compared against an all-zero choice, the answer of a client
      // that gives up.
      const std::string want = hs.choice.major == 0 ? Byte4(0, 0, 0, 0) : Byte4(0, 0, hs.choice.minor, hs.choice.major);
      if (choice != want) return Failed("manifest: expected the choice " + Hex(want) + ", got " + Hex(choice));
    }
    // Only a mask of the single byte 00 is accepted.
    if (cap != std::string(1, '\0')) return Failed("manifest: expected the capability mask 00, got " + Hex(cap));
    if (gaveUp) {
      // A client that gave up may still send bytes; they are ignored until it closes. Returning
      // false ends the connection without a failure.
      Drain(true);
      return false;
    }
    return true;
  }

  // Reads the next client message into pending_ unless one is there already.
  Io Fetch() {
    // eof_ is sticky, so once the client has closed no further read is tried.
    if (pending_ || eof_) return eof_ ? Io::Eof : Io::Ok;
    std::string body;
    const Io r = ReadMessage(conn_, body);
    if (r == Io::Eof) eof_ = true;
    if (r != Io::Ok) return r;
    Struct msg;
    std::string why;
    if (!DecodeMessage(body, msg, why)) {
      // The failure is reported here. Callers see Error with g_failed set and return without a
      // second report.
      Failed("could not decode a client message (" + why + "): " + Hex(body));
      return Io::Error;
    }
    received_.push_back(FormatMessage(msg));
    pending_ = std::move(msg);
    return Io::Ok;
  }

  bool Expect(const Step& step) {
    const std::string where = "line " + std::to_string(step.line) + ": ";
    const Io r = Fetch();
    // An optional step is skipped when the client closes or stays silent.
    if ((r == Io::Eof || r == Io::Timeout) && step.optional) return true;
    if (r != Io::Ok) {
      if (r == Io::Stopped || g_failed) return false;
      return Failed(where + IoText(r) + "\n  expected: " + step.text);
    }
    if (Match(step.pattern, Value(*pending_))) {
      last_ = std::move(*pending_);
      pending_.reset();
      return true;
    }
    // An optional step that does not match leaves the message in pending_ for the next step.
    if (step.optional) return true;
    return Failed(where + "unexpected message\n  expected: " + step.text + "\n  got:      C: " + FormatMessage(*pending_));
  }

  int64_t PullCount(const Struct& msg) {
    // -1 stands for all remaining records. It is also the result when the map has no integer "n".
    if (msg.fields.empty() || !msg.fields[0].Is<Map>()) return -1;  // PULL_ALL
    for (const auto& e : msg.fields[0].As<Map>()) {
      if (e.key == "n" && e.value.Is<int64_t>()) return e.value.As<int64_t>();
    }
    return -1;
  }

  bool Stream(const Step& step) {
    // last_ is what the preceding C: line matched. This code treats the tags 0x3F and 0x2F as PULL
    // and DISCARD.
    if (!last_ || (last_->tag != 0x3F && last_->tag != 0x2F))
      return Failed("line " + std::to_string(step.line) + ": <STREAM> must follow a C: PULL line");
    int64_t left = step.count;
    Struct request = *last_;
    std::string batch;
    for (;;) {
      if (request.tag == 0x2F) return Send(step.summary, step);  // DISCARD ends the stream
      const int64_t n = PullCount(request);
      // Example: a count of 5 with n 2 gives batches of 2, 2 and 1. With n -1, all 5 go at once.
      int64_t k = n < 0 ? left : std::min(n, left);
      left -= k;
      while (k > 0) {
        batch.clear();
        // Records are gathered until the buffer reaches 1 MiB. A million 12-byte records therefore
        // go out in about a dozen writes, not a million.
        for (; k > 0 && batch.size() < (1u << 20); --k) batch += step.bytes;
        if (!Send(batch, step)) return false;
      }
      if (left == 0) return Send(step.summary, step);
      // The next request must be a PULL or a DISCARD; anything else is a mismatch.
      if (!Send(step.hasMore, step)) return false;
      const Io r = Fetch();
      if (r != Io::Ok) {
        if (r == Io::Stopped || g_failed) return false;
        return Failed("line " + std::to_string(step.line) + ": " + IoText(r) + " while streaming, expected PULL or DISCARD");
      }
      if (pending_->tag != 0x3F && pending_->tag != 0x2F)
        return Failed("line " + std::to_string(step.line) + ": expected PULL or DISCARD while streaming, got C: " +
                      FormatMessage(*pending_));
      request = std::move(*pending_);
      pending_.reset();
    }
  }

  bool Run(const Step& step) {
    switch (step.kind) {
      case Step::Kind::Expect:
        return Expect(step);
      case Step::Kind::Send:
      case Step::Kind::Raw:
        return Send(step.bytes, step);
      case Step::Kind::Noop:
        // Two zero bytes form an empty chunk header, which ReadMessage treats as a keep-alive.
        return Send(std::string(2, '\0'), step);
      case Step::Kind::Delay: {
        // Sleeps by polling only the stop pipe, so a stop cuts the delay short.
        pollfd fd{g_stopPipe[0], POLLIN, 0};
        poll(&fd, 1, static_cast<int>(step.delay.count()));
        return !g_stopped;
      }
      case Step::Kind::Stream:
        return Stream(step);
      case Step::Kind::Close:
        // Returning false ends the block, so Play skips the final Drain.
        conn_.Close();
        return false;
      case Step::Kind::Hang:
        Drain(true);
        return false;
      case Step::Kind::Exit:
        // Stop wakes every wait, which ends the other connections and the accept loop without a
        // failure.
        Stop();
        return false;
    }
    return false;
  }

  // The end of the script: the client may close; a further message is a mismatch.
  // With `discard` every further byte is ignored until the client closes or time runs out.
  void Drain(bool discard) {
    if (discard) {
      const auto deadline = Clock::now() + g_timeout;
      char buf[4096];
      size_t got;
      while (conn_.ReadSome(buf, sizeof buf, got, deadline) == Io::Ok) {
      }
      return;
    }
    const Io r = Fetch();
    // A close, time-out or stop here is the normal end; only a complete message counts as a
    // mismatch.
    if (r == Io::Ok) Failed("unexpected message after the end of the script: C: " + FormatMessage(*pending_));
  }

  Conn& conn_;
  const Block& block_;
  int number_;
  std::optional<Struct> pending_;
  std::optional<Struct> last_;
  std::vector<std::string> received_;  // for the report of a mismatch
  bool eof_ = false;
};

// A port of 0 lets the kernel choose one. A scriptPath of "-" reads from stdin. A non-empty
// unixPath takes the place of host and port.
struct Options {
  std::string scriptPath = "-";
  std::string host = "127.0.0.1";
  int port = 0;
  std::string unixPath;
  std::string cert, key;
};

// Exit code 2 covers bad usage and every setup error.
int Usage(const std::string& why) {
  std::cerr << "vorn-fake-server: " << why << "\n"
            << "usage: vorn-fake-server [--host 127.0.0.1|::1] [--port N] [--unix PATH]\n"
            << "         [--tls-cert FILE --tls-key FILE] [--timeout MS] [SCRIPT|-]\n";
  return 2;
}

int Listen(const Options& o, std::string& address) {
  if (!o.unixPath.empty()) {
    const int fd = socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un sa{};
    sa.sun_family = AF_UNIX;
    // The path plus its terminating zero must fit in sun_path.
    if (o.unixPath.size() >= sizeof sa.sun_path) return -1;
    std::strcpy(sa.sun_path, o.unixPath.c_str());
    // A socket file left from an earlier run would make bind fail.
    unlink(o.unixPath.c_str());
    if (fd < 0 || bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0 || listen(fd, 64) != 0) return -1;
    address = "unix:" + o.unixPath;
    return fd;
  }
  // A colon marks an IPv6 literal such as ::1.
  const bool v6 = o.host.find(':') != std::string::npos;
  const int fd = socket(v6 ? AF_INET6 : AF_INET, SOCK_STREAM, 0);
  if (fd < 0) return -1;
  const int one = 1;
  // Lets the port be bound again while old connections still linger.
  setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_storage ss{};
  socklen_t len;
  if (v6) {
    auto* sa = reinterpret_cast<sockaddr_in6*>(&ss);
    sa->sin6_family = AF_INET6;
    sa->sin6_port = htons(static_cast<uint16_t>(o.port));
    if (inet_pton(AF_INET6, o.host.c_str(), &sa->sin6_addr) != 1) return -1;
    len = sizeof *sa;
  } else {
    auto* sa = reinterpret_cast<sockaddr_in*>(&ss);
    sa->sin_family = AF_INET;
    sa->sin_port = htons(static_cast<uint16_t>(o.port));
    if (inet_pton(AF_INET, o.host.c_str(), &sa->sin_addr) != 1) return -1;
    len = sizeof *sa;
  }
  if (bind(fd, reinterpret_cast<sockaddr*>(&ss), len) != 0 || listen(fd, 64) != 0) return -1;
  // With port 0, only getsockname tells which port the kernel picked. That port goes into the
  // ready line.
  if (getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &len) != 0) return -1;
  const uint16_t port = v6 ? reinterpret_cast<sockaddr_in6*>(&ss)->sin6_port : reinterpret_cast<sockaddr_in*>(&ss)->sin_port;
  address = std::to_string(ntohs(port));
  return fd;
}

int Main(int argc, char** argv) {
  Options o;
  std::vector<std::string> args(argv + 1, argv + argc);
  bool scriptGiven = false;
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    // Takes the next argument as the value and moves i past it. Returns false when the option is
    // the last argument.
    auto value = [&](std::string& out) {
      if (i + 1 >= args.size()) return false;
      out = args[++i];
      return true;
    };
    std::string v;
    if (a == "--host") {
      if (!value(o.host)) return Usage("--host needs a value");
    } else if (a == "--port") {
      if (!value(v)) return Usage("--port needs a value");
      o.port = std::atoi(v.c_str());
    } else if (a == "--unix") {
      if (!value(o.unixPath)) return Usage("--unix needs a path");
    } else if (a == "--tls-cert") {
      if (!value(o.cert)) return Usage("--tls-cert needs a file");
    } else if (a == "--tls-key") {
      if (!value(o.key)) return Usage("--tls-key needs a file");
    } else if (a == "--timeout") {
      if (!value(v) || std::atoi(v.c_str()) <= 0) return Usage("--timeout needs milliseconds");
      g_timeout = milliseconds(std::atoi(v.c_str()));
    } else if (!scriptGiven && (a == "-" || a[0] != '-')) {
      o.scriptPath = a;
      scriptGiven = true;
    } else {
      return Usage("unknown argument " + a);
    }
  }
  if (o.cert.empty() != o.key.empty()) return Usage("--tls-cert and --tls-key go together");

  std::string text;
  if (o.scriptPath == "-") {
    text.assign(std::istreambuf_iterator<char>(std::cin), {});
  } else {
    std::ifstream in(o.scriptPath, std::ios::binary);
    if (!in) return Usage("cannot read " + o.scriptPath);
    text.assign(std::istreambuf_iterator<char>(in), {});
  }
  Script script;
  std::string err;
  if (!ParseScript(text, script, err)) return Usage("script " + err);

  SSL_CTX* ctx = nullptr;
  if (!o.cert.empty()) {
    ctx = SSL_CTX_new(TLS_server_method());
    if (!ctx || SSL_CTX_use_certificate_chain_file(ctx, o.cert.c_str()) != 1 ||
        SSL_CTX_use_PrivateKey_file(ctx, o.key.c_str(), SSL_FILETYPE_PEM) != 1)
      return Usage("cannot load the TLS certificate or key");
    SSL_CTX_set_mode(ctx, SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
  }
  for (const auto& b : script.blocks) {
    if (b.tlsFailure && !ctx) return Usage("TLS_FAILURE needs --tls-cert and --tls-key");
  }

  // send() passes MSG_NOSIGNAL itself. Ignoring SIGPIPE for the whole process also covers the
  // writes made inside SSL_write to a client that has gone.
  signal(SIGPIPE, SIG_IGN);
  if (pipe(g_stopPipe) != 0) return Usage("pipe failed");
  std::string address;
  const int lfd = Listen(o, address);
  if (lfd < 0) return Usage(std::string("cannot listen: ") + std::strerror(errno));
  // std::endl flushes, so a parent waiting for this line sees it as soon as the socket listens.
  std::cout << "ready " << address << std::endl;

  // A block with REPEAT 2 appears twice, so two connections play it. Connection k gets order[k]
  // and the number k + 1.
  std::vector<const Block*> order;
  for (const auto& b : script.blocks) {
    for (int i = 0; i < b.repeat; ++i) order.push_back(&b);
  }
  std::vector<std::thread> threads;
  for (size_t k = 0; k < order.size() && !g_stopped; ++k) {
    const int number = static_cast<int>(k) + 1;
    // Each connection gets g_timeout to arrive, counted from the moment the previous one was
    // accepted.
    const Io w = WaitFd(lfd, POLLIN, Clock::now() + g_timeout);
    if (w == Io::Stopped) break;
    if (w != Io::Ok) {
      Fail(number, "no connection arrived in time (script line " + std::to_string(order[k]->line) + ")");
      break;
    }
    // Non-blocking, as Conn relies on. CLOEXEC keeps the socket out of any child process.
    const int fd = accept4(lfd, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (fd < 0) {
      Fail(number, std::string("accept failed: ") + std::strerror(errno));
      break;
    }
    const int one = 1;
    // Small replies leave at once instead of waiting to be merged with later ones.
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    const Block* block = order[k];
    // One thread per connection, so parallel connections play side by side. The captured block
    // points into script, which lives until every thread is joined.
    threads.emplace_back([fd, block, number, ctx] {
      SSL* ssl = nullptr;
      if (ctx) {
        ssl = SSL_new(ctx);
        SSL_set_fd(ssl, fd);
      }
      Conn conn(fd, ssl);
      if (ssl) {
        std::string why;
        const bool ok = conn.Accept(why);
        // With TLS_FAILURE, a failed handshake is the expected outcome and ends the connection
        // quietly.
        if (block->tlsFailure) {
          if (ok) Fail(number, "the TLS handshake succeeded, the script expected it to fail");
          return;
        }
        if (!ok) {
          Fail(number, why);
          return;
        }
      }
      Player(conn, *block, number).Play();
    });
  }
  // Closing the listener first refuses any further client while the running connections finish.
  close(lfd);
  for (auto& t : threads) t.join();
  if (!o.unixPath.empty()) unlink(o.unixPath.c_str());
  if (ctx) SSL_CTX_free(ctx);
  return g_failed ? 1 : 0;
}

}  // namespace
}  // namespace vornfake

int main(int argc, char** argv) { return vornfake::Main(argc, argv); }
