// Checks of remote addresses that are about to receive credentials or data.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include "platform/base/error.h"

namespace common::clicfg::urlcheck {

// An address in 16-byte form; IPv4 addresses are held IPv4-mapped (::ffff:a.b.c.d).
using IP = std::array<uint8_t, 16>;

// No error when raw may receive a request: http or https only, no private, link-local, multicast,
// unspecified or metadata literals, and plain http only towards the local machine. Names are never
// resolved, but every host text that the C library would take as an address literal (inet_aton
// forms such as "2852039166" or "0xa9.0xfe.0xa9.0xfe", IPv6 with a zone) is judged by its value.
platform::Error ValidateRemoteURL(std::string_view raw);

// Judges one literal address; the messages name it in canonical text form.
platform::Error validateIP(const IP& ip);

// The literal address a host text stands for, as the resolver would read it; false for a name.
bool ParseHostLiteral(std::string_view host, IP& out);

// Canonical text: dotted decimal for IPv4 (also when mapped), compressed form for IPv6.
std::string IPString(const IP& ip);

}  // namespace common::clicfg::urlcheck
