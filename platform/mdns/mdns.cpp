/*
 * Browses DNS-SD instances over multicast DNS. Query sends a pointer question for the service to
 * each target through one sender socket per address family, then polls those sockets and optional
 * listeners on port 5353 until the deadline. ParseMessage decodes each response, following only
 * backward compression pointers. A handler gathers service, text and address records into
 * per-instance entries keyed by lower-cased name. Each instance is reported once, when its port is
 * known; an instance seen only through a pointer triggers one follow-up question for its service
 * and text records.
 */
#include "platform/mdns/mdns.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <map>

#include "platform/base/format.h"

namespace platform::mdns {
namespace {

// This is the longest wire form of a name, counting length bytes. ReadName and AppendName both
// refuse names that exceed it.
constexpr size_t kMaxName = 255;
constexpr size_t kMaxEntries = 64;  // a flood of unrelated instances must not grow without bound

// Folds ASCII letters only, so bytes of UTF-8 sequences are kept unchanged.
std::string Lower(std::string_view s) {
    std::string out(s);
    for (auto& c : out)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return out;
}

// Drops one trailing dot unless a backslash escapes it. For example, "a.local." becomes "a.local",
// but "a\." keeps its dot as part of the label.
std::string_view StripDot(std::string_view s) {
    if (!s.empty() && s.back() == '.' && (s.size() < 2 || s[s.size() - 2] != '\\')) s.remove_suffix(1);
    return s;
}

// Reads a big-endian value. Callers must first check that at + 1 lies inside p.
uint16_t Get16(std::string_view p, size_t at) {
    return static_cast<uint16_t>(static_cast<unsigned char>(p[at]) << 8 | static_cast<unsigned char>(p[at + 1]));
}

// Reads a possibly compressed name at *off; *off moves past the name's bytes at that place.
// Pointers must go backwards, which rules out loops.
bool ReadName(std::string_view p, size_t* off, std::string* out) {
    out->clear();
    size_t pos = *off;
    bool jumped = false;
    size_t wireLen = 0;
    size_t lowest = pos;  // every pointer must point below the lowest place read so far
    // The step cap bounds the work done on any input, on top of the backward-only rule.
    for (int steps = 0; steps < 256; ++steps) {
        if (pos >= p.size()) return false;
        auto len = static_cast<unsigned char>(p[pos]);
        if (len == 0) {
            // Only the part read before the first jump advances *off. Bytes reached through a
            // pointer belong to an earlier place in the packet.
            if (!jumped) *off = pos + 1;
            return true;
        }
        // Both top bits set mark a compression pointer. Its target is the low six bits of this
        // byte followed by the next byte, so 0xC0 0x0C gives offset 12.
        if ((len & 0xC0) == 0xC0) {
            if (pos + 1 >= p.size()) return false;
            size_t target = (len & 0x3F) << 8 | static_cast<unsigned char>(p[pos + 1]);
            // Each jump must land strictly below every place read so far, so a pointer to itself
            // or forward is refused.
            if (target >= lowest) return false;
            if (!jumped) *off = pos + 2;
            jumped = true;
            pos = lowest = target;
            continue;
        }
        // The other two prefix patterns are neither labels nor pointers, so they are refused.
        if ((len & 0xC0) != 0) return false;
        if (pos + 1 + len > p.size()) return false;
        // Each label adds its bytes plus its length byte.
        wireLen += len + 1;
        if (wireLen > kMaxName) return false;
        if (!out->empty()) *out += '.';
        for (char c : p.substr(pos + 1, len)) {
            // Dots and backslashes inside a label are escaped, so the dotted text splits back into
            // the same labels when AppendName reads it.
            if (c == '.' || c == '\\') *out += '\\';
            *out += c;
        }
        pos += 1 + len;
    }
    return false;
}

// Encodes a dotted name as length-prefixed labels ending in a zero byte. A backslash takes the
// next character literally. On failure nothing is appended to out. For example, "My\.App._x"
// becomes 6 "My.App", 2 "_x", 0.
bool AppendName(std::string* out, std::string_view name) {
    name = StripDot(name);
    std::string label;
    std::string wire;
    auto flush = [&]() {
        // Empty labels fail the whole name, as do labels over 63 bytes. Empty labels come from
        // "a..b", a leading dot, or a name that is empty once its trailing dot is dropped.
        if (label.empty() || label.size() > 63) return false;
        wire += static_cast<char>(label.size());
        wire += label;
        label.clear();
        return true;
    };
    for (size_t i = 0; i < name.size(); ++i) {
        char c = name[i];
        // A backslash at the very end has nothing after it and is kept as an ordinary byte.
        if (c == '\\' && i + 1 < name.size()) {
            label += name[++i];
        } else if (c == '.') {
            if (!flush()) return false;
        } else {
            label += c;
        }
    }
    if (!flush()) return false;
    // The + 1 counts the terminating zero byte.
    if (wire.size() + 1 > kMaxName) return false;
    *out += wire;
    *out += '\0';
    return true;
}

void Put16(std::string* out, uint16_t v) {
    *out += static_cast<char>(v >> 8);
    *out += static_cast<char>(v & 0xFF);
}

// This is a parsed destination; family picks which sender socket Query uses for it.
struct Target {
    sockaddr_storage addr{};
    socklen_t len = 0;
    int family = 0;
};

// Splits "[v6]:port" at the bracket and any other text at its last colon. getaddrinfo then parses
// both parts numerically, so host and service names are refused rather than looked up. Only the
// first result is kept.
Result<Target> ParseTarget(const std::string& text) {
    std::string host, port;
    if (!text.empty() && text[0] == '[') {
        auto close = text.find(']');
        // The closing bracket must be followed at once by a colon and at least one more character.
        if (close == std::string::npos || close + 1 >= text.size() || text[close + 1] != ':')
            return Errorf("mdns: bad target %q", text);
        host = text.substr(1, close - 1);
        port = text.substr(close + 2);
    } else {
        auto colon = text.rfind(':');
        if (colon == std::string::npos) return Errorf("mdns: bad target %q", text);
        host = text.substr(0, colon);
        port = text.substr(colon + 1);
    }
    addrinfo hints{};
    hints.ai_flags = AI_NUMERICHOST | AI_NUMERICSERV;
    hints.ai_socktype = SOCK_DGRAM;
    addrinfo* res = nullptr;
    if (getaddrinfo(host.c_str(), port.c_str(), &hints, &res) != 0 || !res) return Errorf("mdns: bad target %q", text);
    Target t;
    std::memcpy(&t.addr, res->ai_addr, res->ai_addrlen);
    t.len = static_cast<socklen_t>(res->ai_addrlen);
    t.family = res->ai_family;
    freeaddrinfo(res);
    return t;
}

// Owns one descriptor and closes it when destroyed; -1 means none. Move assignment swaps, so the
// descriptor previously held passes to the moved-from object and is closed when that object dies.
// Because the move members are declared, copying is not available.
class Fd {
public:
    explicit Fd(int fd = -1) : fd_(fd) {}
    Fd(Fd&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
    Fd& operator=(Fd&& o) noexcept {
        std::swap(fd_, o.fd_);
        return *this;
    }
    ~Fd() {
        if (fd_ >= 0) close(fd_);
    }
    int get() const { return fd_; }

private:
    int fd_;
};

// Opens the socket that questions leave from and unicast answers return to. It is bound to the
// wildcard address with port 0, so the system picks the port. Failed setsockopt calls are ignored.
// A failed socket or bind yields an invalid Fd, and Query then sends nothing for that family.
Fd OpenSender(int family) {
    Fd fd(socket(family, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    if (fd.get() < 0) return fd;
    int hops = 255;
    if (family == AF_INET) {
        sockaddr_in a{};
        a.sin_family = AF_INET;
        setsockopt(fd.get(), IPPROTO_IP, IP_MULTICAST_TTL, &hops, sizeof hops);
        if (bind(fd.get(), reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) return Fd();
    } else {
        sockaddr_in6 a{};
        a.sin6_family = AF_INET6;
        int only = 1;
        // V6ONLY keeps this socket from taking IPv4 traffic, which the separate IPv4 socket
        // handles.
        setsockopt(fd.get(), IPPROTO_IPV6, IPV6_V6ONLY, &only, sizeof only);
        setsockopt(fd.get(), IPPROTO_IPV6, IPV6_MULTICAST_HOPS, &hops, sizeof hops);
        if (bind(fd.get(), reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) return Fd();
    }
    return fd;
}

// A socket on 5353 in the group, for responders that answer by multicast only. Best effort.
Fd OpenGroupListener(int family) {
    Fd fd(socket(family, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    if (fd.get() < 0) return fd;
    int on = 1;
    // Address and port reuse let this socket share 5353 with other mDNS software on the host. If
    // the bind or the group join still fails, Query simply runs without this listener.
    setsockopt(fd.get(), SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    setsockopt(fd.get(), SOL_SOCKET, SO_REUSEPORT, &on, sizeof on);
    if (family == AF_INET) {
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(5353);
        if (bind(fd.get(), reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) return Fd();
        // The zero-initialised interface field leaves the choice of interface to the system.
        ip_mreq m{};
        inet_pton(AF_INET, "224.0.0.251", &m.imr_multiaddr);
        if (setsockopt(fd.get(), IPPROTO_IP, IP_ADD_MEMBERSHIP, &m, sizeof m) != 0) return Fd();
    } else {
        setsockopt(fd.get(), IPPROTO_IPV6, IPV6_V6ONLY, &on, sizeof on);
        sockaddr_in6 a{};
        a.sin6_family = AF_INET6;
        a.sin6_port = htons(5353);
        if (bind(fd.get(), reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) return Fd();
        ipv6_mreq m{};
        inet_pton(AF_INET6, "ff02::fb", &m.ipv6mr_multiaddr);
        if (setsockopt(fd.get(), IPPROTO_IPV6, IPV6_JOIN_GROUP, &m, sizeof m) != 0) return Fd();
    }
    return fd;
}

// Tracks each instance's progress. emitted guards the single onEntry call, and askedFollowUp
// guards the single service and text follow-up.
struct Pending {
    ServiceEntry entry;
    bool emitted = false;
    bool askedFollowUp = false;
};

}  // namespace

bool SameName(std::string_view a, std::string_view b) { return Lower(StripDot(a)) == Lower(StripDot(b)); }

Result<std::string> BuildQuery(const std::vector<Question>& questions, bool unicastResponse) {
    std::string out;
    // The header is six 16-bit fields: id, flags, question count, then zero answer, authority and
    // additional counts.
    Put16(&out, 0);  // id
    Put16(&out, 0);  // flags: standard query
    Put16(&out, static_cast<uint16_t>(questions.size()));
    Put16(&out, 0);
    Put16(&out, 0);
    Put16(&out, 0);
    for (const auto& q : questions) {
        if (!AppendName(&out, q.name)) return Errorf("mdns: invalid name %q", q.name);
        Put16(&out, q.type);
        // Class 1 is IN; adding 0x8000 sets the QU bit.
        Put16(&out, static_cast<uint16_t>(1 | (unicastResponse ? 0x8000 : 0)));
    }
    return out;
}

Result<Message> ParseMessage(std::string_view p) {
    if (p.size() < 12) return NewError("mdns: short message");
    Message m;
    m.id = Get16(p, 0);
    m.flags = Get16(p, 2);
    size_t qd = Get16(p, 4);
    // Answers, authorities and additionals are read as one list in wire order. Summing in size_t
    // keeps the total from wrapping at 16 bits.
    size_t rrCount = size_t(Get16(p, 6)) + Get16(p, 8) + Get16(p, 10);
    size_t off = 12;
    std::string name;
    // Question names are read only to find where the records start. The 4 skipped bytes are type
    // and class.
    for (size_t i = 0; i < qd; ++i) {
        if (!ReadName(p, &off, &name) || off + 4 > p.size()) return NewError("mdns: bad question");
        off += 4;
    }
    for (size_t i = 0; i < rrCount; ++i) {
        ResourceRecord rr;
        // Ten fixed bytes follow the name: type, class, a 32-bit TTL and the data length.
        if (!ReadName(p, &off, &rr.name) || off + 10 > p.size()) return NewError("mdns: bad record");
        rr.type = Get16(p, off);
        rr.rclass = Get16(p, off + 2);
        rr.ttl = uint32_t(Get16(p, off + 4)) << 16 | Get16(p, off + 6);
        size_t rdlen = Get16(p, off + 8);
        off += 10;
        if (off + rdlen > p.size()) return NewError("mdns: record data past the end");
        // end bounds the record data. Names inside it may still point backward to bytes outside
        // it.
        size_t rd = off, end = off + rdlen;
        switch (rr.type) {
            case kTypePTR:
                if (!ReadName(p, &rd, &rr.target) || rd > end) return NewError("mdns: bad PTR");
                break;
            case kTypeSRV:
                // SRV data is priority, weight and port (6 bytes) followed by a name, so fewer
                // than 7 bytes cannot hold one.
                if (rdlen < 7) return NewError("mdns: bad SRV");
                rr.port = Get16(p, rd + 4);
                rd += 6;
                if (!ReadName(p, &rd, &rr.target) || rd > end) return NewError("mdns: bad SRV");
                break;
            case kTypeTXT:
                while (rd < end) {
                    size_t n = static_cast<unsigned char>(p[rd]);
                    if (rd + 1 + n > end) return NewError("mdns: bad TXT");
                    // Zero-length TXT strings are dropped rather than stored as empty entries.
                    if (n > 0) rr.txt.emplace_back(p.substr(rd + 1, n));
                    rd += 1 + n;
                }
                break;
            case kTypeA:
            case kTypeAAAA: {
                size_t want = rr.type == kTypeA ? 4 : 16;
                if (rdlen != want) return NewError("mdns: bad address");
                char buf[INET6_ADDRSTRLEN] = {};
                inet_ntop(rr.type == kTypeA ? AF_INET : AF_INET6, p.data() + rd, buf, sizeof buf);
                rr.address = buf;
                break;
            }
            default:
                break;
        }
        // Parsing continues at end whatever was decoded, so unknown types and any unread bytes in
        // the data are skipped.
        off = end;
        m.records.push_back(std::move(rr));
    }
    return m;
}

Error Query(const Context& ctx, const QueryParams& params) {
    // For example, service "_app._tcp" with domain "local." gives "_app._tcp.local" and the suffix
    // "._app._tcp.local".
    const std::string service = std::string(StripDot(params.service)) + "." + std::string(StripDot(params.domain));
    const std::string suffix = "." + Lower(service);

    std::vector<std::string> targetTexts = params.targets;
    // Only the default group targets get listeners on 5353. Explicit targets reply to the sender
    // socket.
    const bool groups = targetTexts.empty();
    if (groups) {
        if (params.enableIPv4) targetTexts.push_back("224.0.0.251:5353");
        if (params.enableIPv6) targetTexts.push_back("[ff02::fb]:5353");
    }
    std::vector<Target> targets;
    for (const auto& t : targetTexts) {
        auto parsed = ParseTarget(t);
        // One unparseable target fails the query before any socket opens. Targets of a disabled
        // family are dropped; if none remain, sendAll finds nothing to send and reports "no
        // socket".
        if (!parsed.ok()) return parsed.error();
        if ((parsed->family == AF_INET && !params.enableIPv4) || (parsed->family == AF_INET6 && !params.enableIPv6))
            continue;
        targets.push_back(*parsed);
    }

    Fd sender4, sender6;
    std::vector<Fd> listeners;
    for (int family : {AF_INET, AF_INET6}) {
        // A sender is opened only for a family that some target uses.
        bool wanted = std::any_of(targets.begin(), targets.end(), [&](const Target& t) { return t.family == family; });
        if (!wanted) continue;
        (family == AF_INET ? sender4 : sender6) = OpenSender(family);
        if (groups) {
            Fd l = OpenGroupListener(family);
            if (l.get() >= 0) listeners.push_back(std::move(l));
        }
    }

    // Builds the packet once and sends it to each target whose family has a sender. It succeeds if
    // at least one send went out, and otherwise reports the last errno.
    auto sendAll = [&](const std::vector<Question>& qs) -> Error {
        auto packet = BuildQuery(qs, params.wantUnicastResponse);
        if (!packet.ok()) return packet.error();
        int sent = 0, lastErrno = 0;
        for (const auto& t : targets) {
            int fd = t.family == AF_INET ? sender4.get() : sender6.get();
            if (fd < 0) continue;
            if (sendto(fd, packet->data(), packet->size(), 0, reinterpret_cast<const sockaddr*>(&t.addr), t.len) >= 0)
                ++sent;
            else
                lastErrno = errno;
        }
        if (sent == 0)
            return Errorf("mdns: could not send the query: %s", lastErrno ? std::strerror(lastErrno) : "no socket");
        return Error();
    };
    // A failure of this first question is the only send failure that makes Query return an error.
    if (Error err = sendAll({{service, kTypePTR}})) return err;

    std::map<std::string, Pending> entries;
    std::map<std::string, std::pair<std::string, std::string>> addresses;  // host -> v4, v6

    // An instance name must end in the suffix and be longer than it. So "_app._tcp.local" itself
    // does not count, while "My App._app._tcp.local" does.
    auto isInstance = [&](const std::string& name) {
        std::string l = Lower(StripDot(name));
        return l.size() > suffix.size() && l.compare(l.size() - suffix.size(), suffix.size(), suffix) == 0;
    };
    // Finds or creates the entry under the lower-cased name and keeps the announced spelling in
    // entry.name. Once 64 entries exist it returns nullptr, so records for further new instances
    // are dropped.
    auto entryFor = [&](const std::string& name) -> Pending* {
        std::string key = Lower(StripDot(name));
        auto it = entries.find(key);
        if (it != entries.end()) return &it->second;
        if (entries.size() >= kMaxEntries) return nullptr;
        Pending& p = entries[key];
        p.entry.name = std::string(StripDot(name));
        return &p;
    };

    auto handle = [&](const Message& m) {
        for (const auto& rr : m.records) {
            // A pointer only registers the instance; its port stays 0 until a service record
            // arrives.
            if (rr.type == kTypePTR && SameName(rr.name, service) && isInstance(rr.target)) {
                entryFor(rr.target);
            } else if (rr.type == kTypeSRV && isInstance(rr.name)) {
                if (Pending* p = entryFor(rr.name)) {
                    p->entry.port = rr.port;
                    p->entry.host = rr.target;
                }
            } else if (rr.type == kTypeTXT && isInstance(rr.name)) {
                if (Pending* p = entryFor(rr.name)) p->entry.txt = rr.txt;
            } else if (rr.type == kTypeA || rr.type == kTypeAAAA) {
                auto& a = addresses[Lower(StripDot(rr.name))];
                (rr.type == kTypeA ? a.first : a.second) = rr.address;
            }
        }
        // Runs over all entries after every message, so addresses learnt earlier or in the same
        // packet are copied in before an entry is reported. An entry already reported is not
        // reported again when later addresses arrive.
        for (auto& [key, p] : entries) {
            auto a = addresses.find(Lower(StripDot(p.entry.host)));
            if (a != addresses.end()) {
                if (!a->second.first.empty()) p.entry.addrV4 = a->second.first;
                if (!a->second.second.empty()) p.entry.addrV6 = a->second.second;
            }
            // A pointer-only entry gets its follow-up question once, even if no answer comes, and
            // any send error from it is ignored.
            if (p.entry.port > 0 && !p.emitted) {
                p.emitted = true;
                if (params.onEntry) params.onEntry(p.entry);
            } else if (p.entry.port == 0 && !p.askedFollowUp) {
                // Announced by pointer only: ask for its service and text records.
                p.askedFollowUp = true;
                (void)sendAll({{p.entry.name, kTypeSRV}, {p.entry.name, kTypeTXT}});
            }
        }
    };

    auto deadline = Clock::now() + params.timeout;
    // The effective deadline is the earlier of the timeout and the context's deadline.
    if (auto d = ctx.Deadline(); d && *d < deadline) deadline = *d;
    std::vector<pollfd> fds;
    for (int fd : {sender4.get(), sender6.get()})
        if (fd >= 0) fds.push_back({fd, POLLIN, 0});
    for (const auto& l : listeners) fds.push_back({l.get(), POLLIN, 0});

    // A datagram longer than this buffer is truncated by recv.
    std::string buf(9000, '\0');
    while (!ctx.Done()) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
        if (left.count() <= 0) break;
        // Waiting at most 50ms means ctx.Done() is checked at least that often. For example, with
        // 120ms left, poll waits 50ms.
        int wait = static_cast<int>(std::min<int64_t>(left.count(), 50));
        int n = poll(fds.data(), fds.size(), wait);
        // Timeouts and poll errors return to the deadline and context checks.
        if (n <= 0) continue;
        for (auto& f : fds) {
            if (!(f.revents & POLLIN)) continue;
            // MSG_DONTWAIT keeps a socket that has nothing to read from stalling the loop.
            ssize_t got = recv(f.fd, buf.data(), buf.size(), MSG_DONTWAIT);
            if (got <= 0) continue;
            auto m = ParseMessage(std::string_view(buf.data(), static_cast<size_t>(got)));
            // Malformed packets and queries, which lack the response bit, are ignored.
            if (m.ok() && m->IsResponse()) handle(*m);
        }
    }
    // Ending at the deadline or by context is success, even when no entry was found.
    return Error();
}

}  // namespace platform::mdns
