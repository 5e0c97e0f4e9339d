// Masking of secrets in text that leaves the command's own output: saved output of failed commands,
// debug traces, history entries, usage events, tool results and fault messages.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace common::redact {

// Adds a value that RedactText masks from now on, for the rest of the process. Values shorter than
// 4 bytes are ignored; a value already registered is kept once. Safe from any thread.
void RegisterSecretValue(std::string_view value);

// The text with every registered value (longest first) and every recognisable credential
// (URL passwords, secret JSON fields, secret assignments, bearer and basic tokens) replaced by "***".
std::string RedactText(std::string_view text);

// The arguments (without the program's name) joined by single blanks, with the values of
// secret-bearing flags, of secret parameters and of URI passwords masked. Positional arguments stay.
std::string RedactArgs(const std::vector<std::string>& args);

// The text lower-cased, when it is pure ASCII; none otherwise. A case-insensitive pattern can be
// skipped when the lower-cased text lacks what any match must hold, but only for ASCII text: such
// matching also folds some other letters (the Kelvin sign is a "k").
std::optional<std::string> LowerASCII(std::string_view text);

}  // namespace common::redact
