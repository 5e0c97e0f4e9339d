/*
 * A table test of strict Parse. Each case checks both the whole resulting map and the complete
 * flag. EnvGuard swaps the process-wide lookupEnv for a fixed map while the test runs, so
 * expansion does not depend on the real environment. The cases cover comments, quoting, escapes,
 * expansion order, line endings, encodings, and each way the reading can end early.
 */
#include "common/clicfg/dotenv/dotenv.h"

#include <gtest/gtest.h>

namespace common::clicfg::dotenv {
namespace {

using Map = std::map<std::string, std::string>;

// Replaces the global lookupEnv for as long as the guard lives, and restores the saved function
// when it is destroyed.
struct EnvGuard {
    // The member initializer runs before the constructor body, so the original function is saved
    // before it is replaced.
    decltype(lookupEnv) saved = lookupEnv;
    explicit EnvGuard(Map env) {
        // Captures env by value, so the lambda stays valid after the constructor's argument is
        // gone.
        lookupEnv = [env](const std::string& n) -> std::optional<std::string> {
            auto it = env.find(n);
            if (it == env.end()) return std::nullopt;
            return it->second;
        };
    }
    ~EnvGuard() { lookupEnv = saved; }
};

TEST(DotenvParse, Cases) {
    // HOME, EMPTY and SHADOW give expansion three situations: a set value, a value that is set but
    // empty, and a value that shadows a file entry of the same name.
    EnvGuard env({{"HOME", "/home/ann"}, {"EMPTY", ""}, {"SHADOW", "from-env"}});
    struct Case {
        std::string name, text;
        Map want;
        bool complete = true;
    } cases[] = {
        {"plain", "A=1\nB = two words  \n", {{"A", "1"}, {"B", "two words"}}},
        {"comments and blanks", "# c\n\n   # indented\nA=1 # trailing\nB=x#y\n", {{"A", "1"}, {"B", "x"}}},
        {"export and double quotes", "export A=\"line1\\nline2\\r\\\"q\\\"\\\\\"\n",
         {{"A", "line1\nline2\r\"q\"\\"}}},
        {"single quotes are literal", "A='$HOME \\n # not a comment'\n", {{"A", "$HOME \\n # not a comment"}}},
        {"expansion of HOME with a comment", "DIR=$HOME # home\n", {{"DIR", "/home/ann"}}},
        {"braced, earlier entry, missing, empty env wins",
         "BASE=b\nEMPTY=file\nSHADOW=file\nX=${BASE}/$MISSING/$EMPTY/$SHADOW\n",
         {{"BASE", "b"}, {"EMPTY", "file"}, {"SHADOW", "file"}, {"X", "b///from-env"}}},
        {"lower-case names and escaped dollars stay", "A=$home ${lower} \\$HOME $ x\\y\n",
         {{"A", "$home ${lower} $HOME $ x\\y"}}},
        {"escaped dollar in double quotes", "B=\"\\$HOME and $HOME\"\n", {{"B", "$HOME and /home/ann"}}},
        {"empty values", "A=\nB= # c\nC=\"\"\nD=''\n", {{"A", ""}, {"B", ""}, {"C", ""}, {"D", ""}}},
        {"colon form", "A: 1\nB:\tx\n", {{"A", "1"}, {"B", "x"}}},
        {"colon without blank ends the reading", "A=1\nB:x\nC=3\n", {{"A", "1"}}, false},
        {"later entry wins", "A=1\nA=2\n", {{"A", "2"}}},
        {"dotted names", "app.name=x\n", {{"app.name", "x"}}},
        {"line endings", "A=1\r\nB=2\rC=3", {{"A", "1"}, {"B", "2"}, {"C", "3"}}},
        {"multi-line double quotes", "KEY=\"-----BEGIN\nabc\n-----END\" # pem\nN=1\n",
         {{"KEY", "-----BEGIN\nabc\n-----END"}, {"N", "1"}}},
        {"multi-line single quotes", "K='a\nb \\' c'\n", {{"K", "a\nb \\' c"}}},
        {"bare word ends the reading", "A=1\nJUSTAWORD\nB=2\n", {{"A", "1"}}, false},
        {"bare export ends the reading", "A=1\nexport\nB=2\n", {{"A", "1"}}, false},
        {"export without value ends the reading", "A=1\nexport B\nC=2\n", {{"A", "1"}}, false},
        {"unclosed quote ends the reading", "A=1\nB=\"never\nC=2\n", {{"A", "1"}}, false},
        {"junk after a quoted value ends the reading", "A='x' y\nB=2\n", {}, false},
        {"bad name ends the reading", "A=1\n-B=2\n", {{"A", "1"}}, false},
        {"utf-8 byte-order mark", "\xEF\xBB\xBF" "A=\xC3\xA9\n", {{"A", "\xC3\xA9"}}},
        {"utf-16 little-endian", std::string("\xFF\xFE" "A\0=\0\xE9\0\n\0", 10), {{"A", "\xC3\xA9"}}},
        {"utf-16 big-endian", std::string("\xFE\xFF\0A\0=\0x", 8), {{"A", "x"}}},
        {"over-long line ends the reading", "A=1\nB=" + std::string(70000, 'x') + "\nC=3\n", {{"A", "1"}}, false},
    };
    // All cases share one test, so << c.name labels each failed expectation with its case.
    for (const auto& c : cases) {
        Parsed got = Parse(c.text);
        EXPECT_EQ(got.values, c.want) << c.name;
        EXPECT_EQ(got.complete, c.complete) << c.name;
    }
}

}  // namespace
}  // namespace common::clicfg::dotenv
