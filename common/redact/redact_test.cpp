#include "common/redact/redact.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

namespace common::redact {
namespace {

// The registry lives for the process, so each test registers values of its own.

TEST(RedactRegistry, FloorDuplicatesAndLongestFirst) {
    RegisterSecretValue("q7z");  // too short: ignored
    EXPECT_EQ(RedactText("a q7z b"), "a q7z b");

    RegisterSecretValue("Zx9Q");
    RegisterSecretValue("Zx9Q");
    EXPECT_EQ(RedactText("[Zx9Q]"), "[***]");

    // The longer value holds the shorter one; registering the short one first must not leave pieces.
    RegisterSecretValue("Wm4k");
    RegisterSecretValue("preWm4kpost");
    EXPECT_EQ(RedactText("x preWm4kpost y Wm4k"), "x *** y ***");
}

TEST(RedactText, Patterns) {
    struct Case {
        std::string in, want;
    };
    const Case cases[] = {
        // URL credentials: only the password goes.
        {"dial vorn+s://alice:s3cr3t@db.example:7687/path?x=1 now",
         "dial vorn+s://alice:***@db.example:7687/path?x=1 now"},
        {"https://bob@host/ has no password", "https://bob@host/ has no password"},
        // JSON string fields under secret keys; other keys, numbers and booleans stay.
        {R"({"apiKey" : "abc", "client_secret":"xyz", "name":"n", "token": 12, "password": true})",
         R"({"apiKey" : "***", "client_secret":"***", "name":"n", "token": 12, "password": true})"},
        // Assignments: only the non-blank run after "=" or ":".
        {"password=hunter2 next", "password=*** next"},
        {"DB_PASSWORD: hunter2 next", "DB_PASSWORD: *** next"},
        {"secretValue=abc", "secretValue=***"},
        {"auth=abc authtoken=def auth_key:ghi auth-token = jkl", "auth=*** authtoken=*** auth_key:*** auth-token = ***"},
        {"author=Jane", "author=Jane"},
        // Bearer and basic, also in prose.
        {"Authorization: Bearer eyJhbGciOi.x.y", "Authorization: Bearer ***"},
        {"the basic idea", "the basic ***"},
        {"nothing secret here", "nothing secret here"},
    };
    for (const auto& c : cases) EXPECT_EQ(RedactText(c.in), c.want) << c.in;
}

// Texts that lack what a pattern needs skip it; case and non-ASCII letters that fold to ASCII ones
// must not let a secret through that test.
TEST(RedactText, QuickTestNeverSkipsAMatch) {
    struct Case {
        std::string in, want;
    };
    const Case cases[] = {
        {"VORN://ALICE:S3CR3T@HOST", "VORN://ALICE:***@HOST"},
        {R"({"API-KEY":"v"})", R"({"API-KEY":"***"})"},
        {"ToKeN=abc", "ToKeN=***"},
        {"AUTH:abc", "AUTH:***"},
        {"BASIC dXNlcg==", "BASIC ***"},
        // U+212A KELVIN SIGN folds to "k", U+017F LATIN SMALL LETTER LONG S to "s".
        {"\u212Aey=abc", "\u212Aey=***"},
        {"\u017Fecret=abc", "\u017Fecret=***"},
        {"b\u00e9arer x and bearer y", "b\u00e9arer x and bearer ***"},
        // Nothing a pattern needs: unchanged.
        {"config get format", "config get format"},
        {"key without a separator", "key without a separator"},
        {"a://b without at", "a://b without at"},
    };
    for (const auto& c : cases) EXPECT_EQ(RedactText(c.in), c.want) << c.in;
}

TEST(RedactArgs, Flags) {
    using Args = std::vector<std::string>;
    struct Case {
        Args in;
        std::string want;
    };
    const Case cases[] = {
        {{}, ""},
        {{"query", "--password", "pw", "--format", "json"}, "query --password *** --format json"},
        {{"query", "--password", "--format", "json"}, "query --password *** json"},
        {{"query", "--param", "--format", "json"}, "query --param --format json"},
        {{"-pSecret1"}, "-p***"},
        {{"-p=Secret1"}, "-p=***"},
        {{"--password=Secret1"}, "--password=***"},
        {{"-p", "Secret1"}, "-p ***"},
        {{"--client-secret", "c", "--api-key", "k", "--instance-password", "i", "--set-password", "s",
          "--new-password", "n"},
         "--client-secret *** --api-key *** --instance-password *** --set-password *** --new-password ***"},
        {{"--header", "X-Thing: 1", "-H", "Authorization: x", "-HAccept: y"}, "--header *** -H *** -H***"},
        {{"--param", "password=pw"}, "--param password=***"},
        {{"--param", "dbPassword:string=pw"}, "--param dbPassword:string=***"},
        {{"--param", "name:string=password"}, "--param name:string=password"},  // judged by the key
        {{"--param", "name=Alice"}, "--param name=Alice"},
        {{"--param=apiToken=t"}, "--param=apiToken=***"},
        {{"-fpassword=pw", "-fname=x", "-F", "authHeader=z", "--raw-field", "my_credential=c"},
         "-fpassword=*** -fname=x -F authHeader=*** --raw-field my_credential=***"},
        {{"--field", "noequals"}, "--field noequals"},
        {{"--uri", "vorn://u:pw@localhost:7687"}, "--uri vorn://u:***@localhost:7687"},
        {{"--uri=vorn+s://u:@h"}, "--uri=vorn+s://u:***@h"},  // an empty password still counts
        {{"--uri", "vorn://u@localhost:7687"}, "--uri vorn://u@localhost:7687"},
        {{"--uri", "not a uri"}, "--uri not a uri"},
        {{"--uri", "--format", "json"}, "--uri --format json"},
        {{"--uri", "vorn://u:p@ss@host/db?x=1"}, "--uri vorn://u:***@host/db?x=1"},
        // Positional secrets are left to RedactText.
        {{"query", "CREATE USER x SET PASSWORD 'pw'"}, "query CREATE USER x SET PASSWORD 'pw'"},
        {{"-", "--", "--format=json", "-v"}, "- -- --format=json -v"},
        {{"nimb", "instance", "create", "--password", "Hunter22"}, "nimb instance create --password ***"},
    };
    for (const auto& c : cases) {
        std::string desc;
        for (const auto& a : c.in) desc += "[" + a + "]";
        EXPECT_EQ(RedactArgs(c.in), c.want) << desc;
    }
}

TEST(RedactRegistry, ConcurrentRegisterAndRedact) {
    constexpr int kWriters = 4, kPerWriter = 200;
    std::atomic<bool> stop{false};
    std::vector<std::thread> readers;
    for (int r = 0; r < 4; ++r)
        readers.emplace_back([&] {
            while (!stop) {
                auto out = RedactText("token=abc concurrent-w0-0 and more text");
                EXPECT_EQ(out.find("abc"), std::string::npos);
            }
        });
    std::vector<std::thread> writers;
    for (int w = 0; w < kWriters; ++w)
        writers.emplace_back([w] {
            for (int i = 0; i < kPerWriter; ++i)
                RegisterSecretValue("concurrent-w" + std::to_string(w) + "-" + std::to_string(i));
        });
    for (auto& t : writers) t.join();
    stop = true;
    for (auto& t : readers) t.join();
    for (int w = 0; w < kWriters; ++w)
        EXPECT_EQ(RedactText("<concurrent-w" + std::to_string(w) + "-" + std::to_string(kPerWriter - 1) + ">"),
                  "<***>");
}

}  // namespace
}  // namespace common::redact
