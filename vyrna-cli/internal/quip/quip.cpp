/*
 * Decides whether to print a quip after a command, and which one. The post-run hook from
 * WrapPostRun collects the positional arguments and the changed values of the scanned flags, then
 * hands them to Emit. Emit checks the stream, the terminal and suppression before calling lookup.
 * lookup normalises each candidate, hashes it with SHA-256 and looks the 16-hex-digit prefix up in
 * keyHashes to pick a base64 message, which decodeB64 turns into text. The dice and the terminal
 * test are reached through the replaceable functions in the header, so tests can fix them.
 */
#include "vyrna-cli/internal/quip/quip.h"

#include <openssl/evp.h>
#include <unistd.h>
#include <utf8proc.h>

#include <cstdlib>
#include <map>
#include <ostream>
#include <random>

namespace vyrnacli::internal::quip {

namespace {

// Base64 (standard alphabet, padded) of each text.
const char* const messagesB64[] = {
    "RXZlcnkgbm9kZSB0ZWxscyBhIHN0b3J5Lg==",
    "RWRnZXMgYXJlIHdoZXJlIHRoZSBmdW4gaXMu",
    "R3JhcGhzIGFsbCB0aGUgd2F5IGRvd24u",
    "SGVsbG8sIHdvcmxkLiBIZWxsbywgZ3JhcGgu",
    "QSBxdWVyeSBhIGRheSBrZWVwcyBjaGFvcyBhd2F5Lg==",
    "VHJhdmVyc2FsIGNvbXBsZXRlLiBTbmFja3MgZWFybmVkLg==",
    "TWF5IHlvdXIgam9pbnMgYmUgc2hhbGxvdy4=",
    "U2hvcnRlc3QgcGF0aCBmb3VuZDogY29mZmVlLg==",
    "Tm8gY3ljbGVzIHdlcmUgaGFybWVkLg==",
    "VGhhdCBuYW1lIGhhcyBhIG5pY2UgcmluZyB0byBpdC4=",
    "U2hpcCBpdC4gVGhlbiBzaGlwIGl0IGFnYWluLg==",
};

// First 16 hex digits of the SHA-256 of a normalised trigger -> index into messagesB64.
const std::map<std::string, int>& keyHashes() {
    // Built on the first call and shared after that. Several hashes may point at the same message
    // index, so different triggers can give one quip.
    static const std::map<std::string, int> m = {
        {"545ea538461003ef", 0}, {"e1b683e26a3aad21", 0}, {"a1cb100f57e971ca", 1}, {"28d9e7bbbf81137e", 1},
        {"eef93e1d14482804", 2}, {"5c1f24b0bfe2b3cf", 2}, {"2cf24dba5fb0a30e", 3}, {"5d5bddb577102d0a", 4},
        {"ff488ab8733e4c47", 5}, {"8bd0c8c86654d762", 6}, {"37290d74ac4d186e", 7}, {"c501935a6b2b247d", 8},
        {"16b974583155fdcb", 9}, {"08dcde391c03a55a", 10},
    };
    return m;
}

// Flag values are appended in this order after all positional arguments, so a trigger in --name
// wins over one in --plugin.
const char* const scannedFlags[] = {"name", "plugin"};

// Returns only the first 8 digest bytes as 16 lowercase hex digits, two per byte with the high
// nibble first, which matches the key length of keyHashes. The i < len test stops early if the
// digest is shorter.
std::string sha256Prefix(const std::string& s) {
    unsigned char md[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    EVP_Digest(s.data(), s.size(), md, &len, EVP_sha256(), nullptr);
    static const char* hex = "0123456789abcdef";
    std::string out;
    for (unsigned int i = 0; i < 8 && i < len; ++i) {
        out += hex[md[i] >> 4];
        out += hex[md[i] & 15];
    }
    return out;
}

// Strict standard base64 with padding; false on any fault.
bool decodeB64(const std::string& in, std::string& out) {
    // Rejecting lengths that are not a multiple of 4 keeps the buffer size exact, since each 4
    // input characters decode to 3 bytes.
    if (in.empty() || in.size() % 4 != 0) return false;
    std::string buf(in.size() / 4 * 3, '\0');
    int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(buf.data()),
                            reinterpret_cast<const unsigned char*>(in.data()), static_cast<int>(in.size()));
    if (n < 0) return false;
    // EVP_DecodeBlock counts the zero bytes made from '=' padding, so they are cut off. An
    // 8-character input ending in '==' decodes to 6 bytes, pad is 2, and 4 bytes are kept.
    size_t pad = 0;
    if (in.back() == '=') ++pad;
    if (in.size() >= 2 && in[in.size() - 2] == '=') ++pad;
    out = buf.substr(0, static_cast<size_t>(n) - pad);
    return true;
}

}  // namespace

// A per-thread generator seeded once from random_device. Drawing 0 out of 0..4 gives the
// one-in-five chance.
bool rollDice() {
    thread_local std::mt19937 gen{std::random_device{}()};
    return std::uniform_int_distribution<int>(0, 4)(gen) == 0;
}

// Checks file descriptor 2 directly, not the stream the quip is written to.
bool stderrTerminal() { return isatty(2) == 1; }

std::string normalise(std::string_view text) {
    std::string out;
    const auto* p = reinterpret_cast<const utf8proc_uint8_t*>(text.data());
    utf8proc_ssize_t left = static_cast<utf8proc_ssize_t>(text.size());
    // Example: "G-r_A p H" drops '-', '_' and both spaces and lowers the rest, giving "graph".
    // Only the ASCII space counts as a blank here.
    while (left > 0) {
        utf8proc_int32_t cp;
        utf8proc_ssize_t n = utf8proc_iterate(p, left, &cp);
        if (n <= 0) {  // not UTF-8: keep the byte as it is
            out += static_cast<char>(*p);
            ++p;
            --left;
            continue;
        }
        p += n;
        left -= n;
        if (cp == ' ' || cp == '-' || cp == '_') continue;
        utf8proc_uint8_t enc[4];
        // utf8proc_tolower maps one code point to one code point, and the re-encoding takes 1 to 4
        // bytes.
        utf8proc_ssize_t m = utf8proc_encode_char(utf8proc_tolower(cp), enc);
        out.append(reinterpret_cast<const char*>(enc), static_cast<size_t>(m));
    }
    return out;
}

std::string lookup(const std::vector<std::string>& candidates) {
    for (const auto& c : candidates) {
        std::string n = normalise(c);
        // A candidate made only of dropped characters, such as "--", normalises to empty and is
        // skipped rather than hashed.
        if (n.empty()) continue;
        auto it = keyHashes().find(sha256Prefix(n));
        if (it == keyHashes().end()) continue;
        std::string text;
        // A message that fails to decode ends the search with empty text instead of trying later
        // candidates.
        if (!decodeB64(messagesB64[it->second], text)) return "";
        return text;
    }
    return "";
}

void Emit(std::ostream* w, bool isTTY, bool suppressed, const std::vector<std::string>& candidates) {
    // The cheap checks come first and the dice last, so the dice are consulted only when a quip
    // would actually print. An unset dice function means never print.
    if (!isTTY || suppressed || !w) return;
    std::string text = lookup(candidates);
    if (text.empty()) return;
    if (!dice || !dice()) return;
    *w << text << "\n";
}

platform::cli::Hook WrapPostRun(platform::cli::Hook prior) {
    return [prior = std::move(prior)](platform::cli::Command& cmd, const platform::cli::Args& args) -> platform::Error {
        // An error from the prior hook is returned as is, and no quip is considered.
        if (prior)
            if (auto err = prior(cmd, args)) return err;
        std::vector<std::string> candidates = args;
        for (const char* name : scannedFlags) {
            platform::cli::Flag* f = cmd.Flag(name);
            if (f && f->Changed) candidates.push_back(f->Value->String());
        }
        // Any non-empty value suppresses quips, including "0" or "no". An unset stderrIsTerminal
        // function counts as not a terminal.
        const char* env = std::getenv("VYRNA_CLI_NO_QUIPS");
        bool tty = stderrIsTerminal && stderrIsTerminal();
        Emit(&cmd.ErrOrStderr(), tty, env && *env, candidates);
        // The quip never fails the command: once the prior hook succeeds, the result is always no
        // error.
        return nullptr;
    };
}

}  // namespace vyrnacli::internal::quip
