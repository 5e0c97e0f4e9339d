// The script the fake Vorn server plays; README.md next to this file describes the format.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tests/fakes/vornserver/wire.h"

namespace vornfake {

struct Offer {
  uint8_t major = 0, minor = 0, back = 0;
};

struct Handshake {
  enum class Kind { Version, Manifest, Raw, Http };
  Kind kind = Kind::Version;
  Offer version{5, 8, 0};  // Kind::Version: the chosen version (major 0: none accepted)
  std::vector<Offer> offers;  // Kind::Manifest
  bool checkChoice = false;   // Kind::Manifest: the client must choose `choice`
  Offer choice;               // major 0: the client must give up
  std::string raw;            // Kind::Raw: the reply bytes
  std::optional<std::string> proposals;  // the 16 proposal bytes the client must send
};

struct Step {
  enum class Kind { Expect, Send, Delay, Close, Hang, Exit, Noop, Raw, Stream };
  Kind kind = Kind::Expect;
  int line = 0;
  std::string text;       // the script line, for reports
  bool optional = false;  // Expect: may be missing
  Value pattern;          // Expect: a Struct pattern, or Any for any message
  std::string bytes;      // Send, Raw: the framed bytes; Stream: one framed record
  std::chrono::milliseconds delay{0};
  int64_t count = 0;      // Stream: records in all
  std::string summary;    // Stream: the framed final SUCCESS
  std::string hasMore;    // Stream: the framed SUCCESS {"has_more": true}
};

struct Block {
  int line = 0;  // where the block starts
  int repeat = 1;
  Handshake handshake;
  size_t chunk = 65535;
  bool tlsFailure = false;
  std::vector<Step> steps;
};

struct Script {
  std::vector<Block> blocks;
};

// Parses a whole script; false with "line N: reason" in `err`.
bool ParseScript(std::string_view text, Script& out, std::string& err);

}  // namespace vornfake
