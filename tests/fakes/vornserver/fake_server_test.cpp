// The fake server against a hand-written client: the bytes on both sides are written out here,
// independent of every encoder in the code base.
#include "tests/fakes/vornserver/fake_server.h"

#include <arpa/inet.h>
#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <thread>

namespace vornfake {
namespace {

// Turns a hex string into bytes. Spaces are dropped first, so a digit pair may span a space, and
// then each pair is parsed in base 16: "0002 B002" gives the four bytes 00 02 B0 02.
std::string H(std::string_view hex) {
  std::string out, digits;
  for (char c : hex) {
    if (c != ' ') digits.push_back(c);
  }
  for (size_t i = 0; i < digits.size(); i += 2) out.push_back(static_cast<char>(std::stoi(digits.substr(i, 2), nullptr, 16)));
  return out;
}

// Renders bytes as lowercase hex pairs. Comparing ToHex of both sides makes gtest print readable
// bytes, and it lets uppercase literals passed through H compare equal to lowercase ones.
std::string ToHex(std::string_view bytes) {
  std::string out;
  char buf[4];
  for (unsigned char c : bytes) {
    std::snprintf(buf, sizeof buf, "%02x", c);
    out += buf;
  }
  return out;
}

// Twenty bytes: the 4-byte magic followed by 16 bytes of proposals. This is exactly what the
// server's handshake reads before it replies.
const std::string kOpening = H("6060B017 000001FF 00080805 00020404 00000003");
// One framed message: a 2-byte big-endian length, that many body bytes and the 0000 end marker
// that the server's ReadMessage expects.
const std::string kGoodbye = H("0002 B002 0000");

// A client written directly against the socket API and OpenSSL, so the tests depend on no encoder.
// It connects over TCP to the loopback address, with TLS from the caller's context when one is
// given, or over a Unix socket.
class RawClient {
 public:
  // Throws when the TCP connect or the TLS handshake fails. With tls given, the SSL object is
  // bound to the same fd, so every later Send and Read goes through it.
  explicit RawClient(int port, SSL_CTX* tls = nullptr) {
    fd_ = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(static_cast<uint16_t>(port));
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (connect(fd_, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) throw std::runtime_error("connect failed");
    if (tls) {
      ssl_ = SSL_new(tls);
      SSL_set_fd(ssl_, fd_);
      if (SSL_connect(ssl_) != 1) throw std::runtime_error("TLS connect failed");
    }
  }
  explicit RawClient(const std::string& path) {
    fd_ = socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un sa{};
    sa.sun_family = AF_UNIX;
    // snprintf cuts a path longer than sun_path short instead of writing past it.
    std::snprintf(sa.sun_path, sizeof sa.sun_path, "%s", path.c_str());
    if (connect(fd_, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) throw std::runtime_error("connect failed");
  }
  // Frees the SSL before closing the fd it was bound to.
  ~RawClient() {
    if (ssl_) SSL_free(ssl_);
    close(fd_);
  }

  // Errors are left to the reads that follow: a server that hung up may refuse a send.
  void Send(const std::string& bytes) {
    if (ssl_) {
      SSL_write(ssl_, bytes.data(), static_cast<int>(bytes.size()));
      return;
    }
    // MSG_NOSIGNAL keeps a send to a peer that already closed from raising SIGPIPE and ending the
    // test process.
    [[maybe_unused]] auto n = send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
  }

  // Up to n bytes; fewer when the server closes or nothing comes for 5 seconds.
  std::string Read(size_t n) {
    std::string out;
    while (out.size() < n) {
      // Bytes already decrypted inside OpenSSL do not show on the socket. So poll is skipped while
      // SSL_pending reports some; otherwise the read would sit out the full time-out.
      if (!ssl_ || SSL_pending(ssl_) == 0) {
        pollfd p{fd_, POLLIN, 0};
        if (poll(&p, 1, 5000) <= 0) break;
      }
      char buf[65536];
      // Asks for no more than is still missing, so bytes beyond n stay in the socket for the next
      // Read.
      const size_t want = std::min(sizeof buf, n - out.size());
      const ssize_t r = ssl_ ? SSL_read(ssl_, buf, static_cast<int>(want)) : recv(fd_, buf, want, 0);
      // Zero is an orderly close and a negative value an error; both end the read with what was
      // collected so far.
      if (r <= 0) break;
      out.append(buf, static_cast<size_t>(r));
    }
    return out;
  }

  // True when the server closes the connection within 5 seconds; what it still sends is dropped.
  bool ClosedByServer() {
    // Reads one byte at a time, each read waiting up to 5 seconds. A server that keeps sending
    // 10000 bytes without closing yields false.
    for (int i = 0; i < 10000; ++i) {
      if (Read(1).empty()) return true;
    }
    return false;
  }
  // Half-closes the connection: the server sees end of stream on its reads while the client can
  // still read the replies.
  void Shutdown() { shutdown(fd_, SHUT_WR); }

 private:
  int fd_ = -1;
  SSL* ssl_ = nullptr;
};

TEST(VornFakeServer, HandshakeRunPullExactBytes) {
  FakeServer server(R"(
    !: VERSION 5.4
    !: PROPOSALS 000001FF 00080805 00020404 00000003
    C: HELLO {"user_agent": "t/1", ...}
    S: SUCCESS {"server": "Vyrna/5.0", "connection_id": "c-1"}
    C: RUN "RETURN 1" {} {}
    C: PULL {"n": 1000}
    S: SUCCESS {"fields": ["x"]}
    S: RECORD [1]
    S: SUCCESS {}
    C?: GOODBYE
  )");
  RawClient c(server.Port());
  c.Send(kOpening);
  // The version reply is 00 00 minor major, so VERSION 5.4 comes back as 00000405.
  EXPECT_EQ(ToHex(c.Read(4)), "00000405");
  // HELLO {"user_agent": "t/1"} in two chunks, after a keep-alive.
  c.Send(H("0000 0004 B101A18A 000E") + "user_agent" + "\x83" "t/1" + H("0000"));
  // 42 bytes: the 2-byte header, 0x26 = 38 body bytes and the 2-byte end marker.
  EXPECT_EQ(ToHex(c.Read(42)), ToHex(H("0026 B170A2 86") + "server" + "\x89" "Vyrna/5.0" + "\x8d" "connection_id" +
                                     "\x83" "c-1" + H("0000")));
  // RUN and PULL go out in one send. The server still reads two messages, because the framing, not
  // the packet boundaries, separates them.
  c.Send(H("000D B310 88") + "RETURN 1" + H("A0A0 0000") + H("0008 B13FA1816EC903E8 0000"));
  // Three replies of 0x0D + 4 = 17, 0x04 + 4 = 8 and 0x03 + 4 = 7 bytes, each being its body plus
  // header and end marker.
  EXPECT_EQ(ToHex(c.Read(17 + 8 + 7)),
            ToHex(H("000D B170A186") + "fields" + H("9181 78 0000") + H("0004 B1719101 0000") + H("0003 B170A0 0000")));
  c.Send(kGoodbye);
  c.Shutdown();
  // The script ends with the optional GOODBYE. After matching it, the server drains, takes the
  // half-close as a normal end and closes its side.
  EXPECT_TRUE(c.ClosedByServer());
  EXPECT_TRUE(server.Wait()) << server.Report();
}

TEST(VornFakeServer, MismatchIsReportedWithExpectedAndGot) {
  struct Case {
    const char* name;
    std::string script;
    std::string send;
    std::string report;
  };
  const Case cases[] = {
      {"wrong field", "C: RUN \"RETURN 1\" {} {}\n",
       H("000D B310 88") + "RETURN 2" + H("A0A0 0000"),
       "line 1: unexpected message\n  expected: C: RUN \"RETURN 1\" {} {}\n  got:      C: RUN \"RETURN 2\" {} {}"},
      {"closed early", "C: RESET\nC: COMMIT\n", H("0002 B00F 0000"),
       "line 2: the client closed the connection\n  expected: C: COMMIT\n  received on this connection:\n"
       "    C: RESET"},
      {"extra message", "C?: GOODBYE\n", H("0002 B012 0000"),
       "unexpected message after the end of the script: C: COMMIT"},
      {"not a structure", "C: RESET\n", H("0001 A0 0000"), "could not decode a client message (message is not a structure): a0"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case gets its own server, so a failure in one case cannot carry over into the next.
    FakeServer server(c.script);
    {
      // The client lives in this block, so its socket is closed before Wait.
      RawClient client(server.Port());
      client.Send(kOpening);
      // These scripts have no handshake line, and for that the test expects the reply 00000805.
      EXPECT_EQ(ToHex(client.Read(4)), "00000805");
      client.Send(c.send);
      client.Shutdown();
      // The result is ignored; the call only waits until the server is done with the connection.
      client.ClosedByServer();
    }
    EXPECT_FALSE(server.Wait());
    EXPECT_NE(server.Report().find(c.report), std::string::npos) << server.Report();
  }
}

TEST(VornFakeServer, HandshakeReplies) {
  struct Case {
    std::string script;
    std::string reply;
  };
  const Case cases[] = {
      {"!: VERSION 0", "00000000"},
      {"!: VERSION 3", "00000003"},
      {"!: HTTP", ToHex("HTTP/1.1 400")},
      {"!: HANDSHAKE 00000307", "00000307"},
  };
  for (const auto& c : cases) {
    FakeServer server(c.script);
    RawClient client(server.Port());
    client.Send(kOpening);
    // Reads as many bytes as the expected hex has pairs. For the HTTP case that is only "HTTP/1.1
    // 400", the start of a longer reply.
    EXPECT_EQ(ToHex(client.Read(c.reply.size() / 2)), c.reply) << c.script;
    client.Shutdown();
    EXPECT_TRUE(client.ClosedByServer());
    // None of these scripts has steps after the handshake, so the half-close is a clean end and
    // Wait is true in every case.
    EXPECT_TRUE(server.Wait()) << c.script << "\n" << server.Report();
  }
}

TEST(VornFakeServer, ManifestNegotiation) {
  struct Case {
    std::string expect;  // the manifest's "->" part
    std::string choice;  // what the client answers
    bool passes;
  };
  // A choice of 00000805 differs from the 6.0 that the first script wants. With no "->" part, the
  // test expects any choice to pass. An all-zero choice matches "-> NONE".
  const Case cases[] = {
      {"-> 6.0", "0000000600", true},
      {"-> 6.0", "0000080500", false},
      {"", "0000080500", true},
      {"-> NONE", "0000000000", true},
      {"-> NONE", "0000000600", false},
  };
  for (const Case& c : cases) {
    FakeServer server("!: MANIFEST 6.0 5.0-5.8 " + c.expect + "\nC?: GOODBYE\n");
    RawClient client(server.Port());
    client.Send(kOpening);
    // 14 bytes: 000001ff, the varint count 02, one 4-byte offer per entry, and the varint 00 that
    // closes the list.
    EXPECT_EQ(ToHex(client.Read(14)), "000001ff02000000060008080500");
    // A 4-byte choice followed by a 1-byte capability mask. An all-zero choice gives up, and the
    // server then ignores whatever the client sends next.
    client.Send(H(c.choice));
    client.Send(kGoodbye);
    client.Shutdown();
    client.ClosedByServer();
    EXPECT_EQ(server.Wait(), c.passes) << c.expect << " " << c.choice << "\n" << server.Report();
  }
}

TEST(VornFakeServer, StreamAnswersPullsInBatches) {
  const std::string record = H("0004 B1719101 0000");
  const std::string hasMore = H("000D B170A188") + "has_more" + H("C3 0000");
  const std::string done = H("000A B170A18474797065 8172 0000");  // {"type": "r"}
  const std::string pull2 = H("0006 B13FA1816E02 0000");
  {
    // Five records pulled two at a time arrive as batches of 2, 2 and 1. The first two batches are
    // followed by has_more, the last by the summary.
    FakeServer server("C: PULL {\"n\": 2}\nS: <STREAM 5 [1] {\"type\": \"r\"}>\nC?: GOODBYE\n");
    RawClient c(server.Port());
    c.Send(kOpening);
    c.Read(4);
    std::string got;
    for (int i = 0; i < 3; ++i) {
      c.Send(pull2);
      // Each read waits for exactly one batch, since the server sends the next batch only after
      // the next PULL.
      got += c.Read(i < 2 ? 2 * record.size() + hasMore.size() : record.size() + done.size());
    }
    EXPECT_EQ(ToHex(got), ToHex(record + record + hasMore + record + record + hasMore + record + done));
    c.Send(kGoodbye);
    c.Shutdown();
    c.ClosedByServer();
    EXPECT_TRUE(server.Wait()) << server.Report();
  }
  {
    // DISCARD after the first batch ends the stream with the summary.
    FakeServer server("C: PULL {\"n\": 2}\nS: <STREAM 5 [1] {\"type\": \"r\"}>\n");
    RawClient c(server.Port());
    c.Send(kOpening);
    c.Read(4);
    c.Send(pull2);
    EXPECT_EQ(ToHex(c.Read(2 * record.size() + hasMore.size())), ToHex(record + record + hasMore));
    c.Send(H("0006 B12FA1816EFF 0000"));
    EXPECT_EQ(ToHex(c.Read(done.size())), ToHex(done));
    c.Shutdown();
    c.ClosedByServer();
    EXPECT_TRUE(server.Wait()) << server.Report();
  }
}

TEST(VornFakeServer, StreamsAMillionRecordsFast) {
  FakeServer server("C: PULL {\"n\": -1}\nS: <STREAM 1000000 [1, \"abc\"] {}>\n");
  RawClient c(server.Port());
  c.Send(kOpening);
  c.Read(4);
  const auto start = std::chrono::steady_clock::now();
  c.Send(H("0006 B13FA1816EFF 0000"));
  const size_t recordSize = 2 + 8 + 2;  // B1 71 92 01 83 'abc', framed
  // The 7 extra bytes are the closing summary. An n of -1 asks for everything, so no has_more
  // comes in between.
  const std::string all = c.Read(1000000 * recordSize + 7);
  const auto took = std::chrono::steady_clock::now() - start;
  EXPECT_EQ(all.size(), 1000000 * recordSize + 7);
  EXPECT_EQ(ToHex(all.substr(all.size() - 7)), "0003b170a00000");
  // Guards the server's batching: records leave in writes of about 1 MiB, not one write per
  // record.
  EXPECT_LT(took, std::chrono::seconds(20));
  c.Shutdown();
  c.ClosedByServer();
  EXPECT_TRUE(server.Wait()) << server.Report();
}

TEST(VornFakeServer, DelayRawCloseAndExit) {
  {
    FakeServer server("C: RESET\nS: <DELAY 200ms>\nS: <RAW 00 03 B1 70 A0 00 00>\nS: <CLOSE>\n");
    RawClient c(server.Port());
    c.Send(kOpening);
    c.Read(4);
    const auto start = std::chrono::steady_clock::now();
    c.Send(H("0002 B00F 0000"));
    EXPECT_EQ(ToHex(c.Read(7)), "0003b170a00000");
    // The delay comes before the raw reply, so it must show in the time to the first byte.
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(200));
    // <CLOSE> closes the server's side right after the raw bytes.
    EXPECT_TRUE(c.ClosedByServer());
    EXPECT_TRUE(server.Wait()) << server.Report();
  }
  {
    // <EXIT> ends the server although the client stays and a second connection never comes.
    FakeServer server("S: <EXIT>\n!: CONNECTION\nC: RESET\n");
    RawClient c(server.Port());
    c.Send(kOpening);
    c.Read(4);
    // The bound keeps the test finite. <EXIT> stops the accept loop, which must then not report
    // the second connection that never came.
    EXPECT_TRUE(server.Wait(std::chrono::seconds(5))) << server.Report();
  }
}

TEST(VornFakeServer, ConnectionsInSequenceAndInParallel) {
  {
    // Blocks are served in order, so the first connection gets the 5.4 reply and the second the
    // 4.4 reply.
    FakeServer server("!: VERSION 5.4\nC?: GOODBYE\n!: CONNECTION\n!: VERSION 4.4\nC?: GOODBYE\n");
    for (const char* reply : {"00000405", "00000404"}) {
      RawClient c(server.Port());
      c.Send(kOpening);
      EXPECT_EQ(ToHex(c.Read(4)), reply);
      c.Send(kGoodbye);
      c.Shutdown();
      c.ClosedByServer();
    }
    EXPECT_TRUE(server.Wait()) << server.Report();
  }
  {
    // Both connections are open at once and are served side by side.
    FakeServer server("!: CONNECTION REPEAT 2\nC: RESET\nS: <DELAY 100ms>\nS: SUCCESS {}\n");
    RawClient a(server.Port()), b(server.Port());
    for (RawClient* c : {&a, &b}) {
      c->Send(kOpening);
      c->Send(H("0002 B00F 0000"));
    }
    for (RawClient* c : {&a, &b}) {
      // Each connection gets the default version reply followed by SUCCESS: 4 + 7 bytes.
      EXPECT_EQ(ToHex(c->Read(11)), "000008050003b170a00000");
      c->Shutdown();
    }
    EXPECT_TRUE(server.Wait()) << server.Report();
  }
  {
    // A 300 ms time-out makes the missing second connection fail fast. The report names connection
    // #2 and the script line its block starts on.
    FakeServer server("C: RESET\n!: CONNECTION\nC: RESET\n", {.timeout = std::chrono::milliseconds(300)});
    {
      RawClient c(server.Port());
      c.Send(kOpening);
      c.Send(H("0002 B00F 0000"));
      c.Shutdown();
      c.ClosedByServer();
    }
    EXPECT_FALSE(server.Wait());
    EXPECT_NE(server.Report().find("connection #2: no connection arrived in time (script line 2)"), std::string::npos)
        << server.Report();
  }
}

TEST(VornFakeServer, DestructorFailsTheTestUnlessWaited) {
  // A server that nobody Waited on reports its outcome from the destructor as a non-fatal gtest
  // failure; here no client connects within 200 ms.
  EXPECT_NONFATAL_FAILURE(
      { FakeServer server("C: RESET\n", {.timeout = std::chrono::milliseconds(200)}); },
      "connection #1: no connection arrived in time");
}

TEST(VornFakeServer, UnixSocket) {
  // The process id keeps test runs that happen at the same time from sharing one socket path.
  const std::string path = (std::filesystem::temp_directory_path() /
                            ("vorn-fake-" + std::to_string(getpid()) + ".sock")).string();
  FakeServer server("C: RESET\nS: SUCCESS {}\n", {.unixSocket = path});
  EXPECT_EQ(server.Address(), path);
  RawClient c(path);
  // Opening and message go in one send, so the server must keep the bytes it read past the
  // handshake for the next message.
  c.Send(kOpening + H("0002 B00F 0000"));
  EXPECT_EQ(ToHex(c.Read(11)), "000008050003b170a00000");
  c.Shutdown();
  EXPECT_TRUE(server.Wait()) << server.Report();
}

TEST(VornFakeServer, ScriptErrorsStopTheStart) {
  try {
    // The script is parsed in the constructor, which throws before listening when a line is
    // invalid. Reaching FAIL means it did not throw.
    FakeServer server("C: RUN \"x\" {} {}\nS: NOPE {}\n");
    FAIL() << "started";
  } catch (const std::runtime_error& e) {
    EXPECT_NE(std::string(e.what()).find("script line 2: unknown message NOPE"), std::string::npos) << e.what();
  }
}

// A throw-away certificate authority: a self-signed certificate for "localhost".
struct TestCert {
  // Both files live in dir, so the destructor removes them together.
  std::filesystem::path dir;
  std::string cert, key;

  TestCert() {
    dir = std::filesystem::temp_directory_path() / ("vorn-fake-tls-" + std::to_string(getpid()));
    std::filesystem::create_directories(dir);
    cert = (dir / "cert.pem").string();
    key = (dir / "key.pem").string();
    EVP_PKEY* pkey = EVP_EC_gen("P-256");
    X509* x = X509_new();
    // The value 2 selects X.509 version 3, which the extensions added below need.
    X509_set_version(x, 2);
    ASN1_INTEGER_set(X509_get_serialNumber(x), 1);
    // The certificate is valid from a minute back for an hour, so a small clock difference between
    // the two sides does not reject it.
    X509_gmtime_adj(X509_getm_notBefore(x), -60);
    X509_gmtime_adj(X509_getm_notAfter(x), 3600);
    X509_set_pubkey(x, pkey);
    X509_NAME* name = X509_get_subject_name(x);
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("localhost"), -1, -1, 0);
    // Issuer equals subject: the certificate signs itself.
    X509_set_issuer_name(x, name);
    X509V3_CTX ctx;
    X509V3_set_ctx_nodb(&ctx);
    X509V3_set_ctx(&ctx, x, x, nullptr, nullptr, 0);
    // CA:TRUE lets the client load this one file as its trust anchor while the server presents it
    // as its own certificate. The names cover both localhost and 127.0.0.1.
    for (auto [nid, value] : {std::pair{NID_basic_constraints, "critical,CA:TRUE"},
                              std::pair{NID_subject_alt_name, "DNS:localhost,IP:127.0.0.1"}}) {
      X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
      X509_add_ext(x, ext, -1);
      X509_EXTENSION_free(ext);
    }
    X509_sign(x, pkey, EVP_sha256());
    FILE* f = std::fopen(cert.c_str(), "w");
    PEM_write_X509(f, x);
    std::fclose(f);
    f = std::fopen(key.c_str(), "w");
    PEM_write_PrivateKey(f, pkey, nullptr, nullptr, 0, nullptr, nullptr);
    std::fclose(f);
    X509_free(x);
    EVP_PKEY_free(pkey);
  }
  ~TestCert() { std::filesystem::remove_all(dir); }
};

TEST(VornFakeServer, Tls) {
  TestCert ca;
  SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
  ASSERT_EQ(SSL_CTX_load_verify_locations(ctx, ca.cert.c_str(), nullptr), 1);
  // The client refuses a server whose certificate does not chain to the test CA.
  SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, nullptr);
  {
    FakeServer server("C: RESET\nS: SUCCESS {}\n", {.tlsCert = ca.cert, .tlsKey = ca.key});
    RawClient c(server.Port(), ctx);
    c.Send(kOpening + H("0002 B00F 0000"));
    EXPECT_EQ(ToHex(c.Read(11)), "000008050003b170a00000");
    c.Shutdown();
    EXPECT_TRUE(server.Wait()) << server.Report();
  }
  {
    // A client that does not speak TLS makes the handshake fail, as the script wants.
    FakeServer server("!: TLS_FAILURE\n", {.tlsCert = ca.cert, .tlsKey = ca.key});
    // A plain client whose first bytes are not a TLS hello. The server's accept fails, which is
    // what TLS_FAILURE asks for, so Wait is true.
    RawClient c(server.Port());
    c.Send(kOpening);
    EXPECT_TRUE(server.Wait()) << server.Report();
  }
  {
    FakeServer server("C: RESET\n", {.tlsCert = ca.cert, .tlsKey = ca.key});
    {
      // Without TLS_FAILURE, the same plain client is a failure, reported with OpenSSL's reason.
      RawClient c(server.Port());
      c.Send(kOpening);
    }
    EXPECT_FALSE(server.Wait());
    EXPECT_NE(server.Report().find("TLS handshake failed"), std::string::npos) << server.Report();
  }
  // Freed only after every server in the inner scopes is gone.
  SSL_CTX_free(ctx);
}

}  // namespace
}  // namespace vornfake
