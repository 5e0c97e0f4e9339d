// A small multicast DNS / DNS-SD querier: asks for the instances of one service type and reports
// each instance once its service record (port and host) is known.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/base/context.h"
#include "platform/base/error.h"

namespace platform::mdns {

// One advertised service instance.
struct ServiceEntry {
    std::string name;    // instance name, e.g. "My App._app._tcp.local"
    std::string host;    // target host of the service record
    std::string addrV4;  // dotted text, empty when not announced
    std::string addrV6;
    int port = 0;
    std::vector<std::string> txt;
};

struct QueryParams {
    std::string service;  // e.g. "_app._tcp"
    std::string domain = "local";
    std::chrono::milliseconds timeout{1000};
    bool enableIPv4 = true;
    bool enableIPv6 = true;
    bool wantUnicastResponse = false;  // the QU bit of the questions
    // Where the questions go, as "host:port" or "[v6]:port". Empty means the mDNS groups
    // 224.0.0.251:5353 and [ff02::fb]:5353, with a listener on 5353 for multicast answers.
    std::vector<std::string> targets;
    // Called on the querying thread for each instance, once, when its port is known.
    std::function<void(const ServiceEntry&)> onEntry;
};

// Sends the question and reads answers until the time-out passes or ctx ends. Malformed or
// unrelated packets are ignored. Fails only when no socket could be opened or no question sent.
Error Query(const Context& ctx, const QueryParams& params);

// Wire form, exposed for tests and the fuzz target.
struct ResourceRecord {
    std::string name;
    uint16_t type = 0;
    uint16_t rclass = 0;
    uint32_t ttl = 0;
    // Decoded data by type.
    std::string target;  // PTR alias, SRV host
    uint16_t port = 0;   // SRV
    std::vector<std::string> txt;
    std::string address;  // A / AAAA as text
};

struct Message {
    uint16_t id = 0;
    uint16_t flags = 0;
    std::vector<ResourceRecord> records;  // answers, authorities and additionals in wire order
    bool IsResponse() const { return (flags & 0x8000) != 0; }
};

inline constexpr uint16_t kTypeA = 1, kTypePTR = 12, kTypeTXT = 16, kTypeAAAA = 28, kTypeSRV = 33;

struct Question {
    std::string name;
    uint16_t type;
};
// A query message (id 0, no flags) with the given questions, class IN, the QU bit when asked.
Result<std::string> BuildQuery(const std::vector<Question>& questions, bool unicastResponse);
// Parses a message; names come back without the trailing dot, dots inside labels escaped as "\.".
Result<Message> ParseMessage(std::string_view packet);
// Whether two domain names are equal, ignoring ASCII case and one trailing dot.
bool SameName(std::string_view a, std::string_view b);

}  // namespace platform::mdns
