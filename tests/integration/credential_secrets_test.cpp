// Secrets handed to the credential commands — by flag, from an --env file and typed at a terminal
// prompt — never come back out: not on any output stream or the terminal, not in the history, the
// settings or the saved output of failed commands, and in keyring mode not in the credentials file.
// The keyring runs need the private Secret Service of scripts/with-session (VYRNA_TEST_KEYRING=1).
#include <gtest/gtest.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "tests/support/pty_run.h"
#include "tests/support/run_binary.h"

namespace {

using vyrna::testsupport::PtyAnswer;
using vyrna::testsupport::RunOptions;
using vyrna::testsupport::RunResult;
using vyrna::testsupport::Sandbox;
namespace fs = std::filesystem;

bool keyringAvailable() {
    const char* v = std::getenv("VYRNA_TEST_KEYRING");
    return v && std::string(v) == "1";
}

std::string readFile(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

// What the OS keyring holds for the program under key, or "<none>".
std::string keyringLookup(const std::string& key) {
    std::string out;
    const std::string cmd = "secret-tool lookup service vyrna-cli username '" + key + "' 2>/dev/null";
    if (FILE* p = popen(cmd.c_str(), "r")) {
        char buf[512];
        for (size_t n; (n = fread(buf, 1, sizeof buf, p)) > 0;) out.append(buf, n);
        if (pclose(p) != 0 && out.empty()) return "<none>";
    }
    return out;
}

// One secret text and whether the credentials file may hold it (it is a stored secret field in
// plaintext mode, or part of a stored non-secret field such as a URI).
struct Secret {
    std::string text;
    std::string what;
    bool storedInPlaintext;  // held by credentials.json in insecure mode
    bool storedAlways;       // held by credentials.json in both modes (part of a non-secret field)
};

struct Step {
    std::string label;
    std::string out;
};

class CredentialSecrets : public ::testing::TestWithParam<std::string> {
protected:
    void SetUp() override {
        if (mode() == "keyring" && !keyringAvailable()) GTEST_SKIP() << "VYRNA_TEST_KEYRING is not set";
        fs::create_directories(cliDir());
        std::ofstream(cliDir() + "/config.json") << "{\"credential-storage\": \"" << mode() << "\"}";
        fs::create_directories(importDir());
    }

    const std::string& mode() const { return GetParam(); }
    std::string cliDir() const { return sb.ConfigDir() + "/vyrna/cli"; }
    std::string importDir() const { return sb.Home() + "/import"; }
    // Names carry the process id: keyring entries of parallel runs never meet.
    std::string name(const std::string& base) const { return base + "-" + std::to_string(getpid()); }

    // A secret that this test gives to the program; the texts never hold one another.
    std::string secret(const std::string& what, bool storedInPlaintext, bool storedAlways = false) {
        std::string text = "S3cr" + std::to_string(secrets.size()) + "x" + what + "Q9";
        secrets.push_back({text, what, storedInPlaintext, storedAlways});
        return text;
    }

    RunResult run(const std::vector<std::string>& args, const RunOptions& opts = {}) {
        RunResult r = sb.Run(args, opts);
        std::string label;
        for (const auto& a : args) label += a + " ";
        steps.push_back({label + "(stdout)", r.out});
        steps.push_back({label + "(stderr)", r.err});
        return r;
    }

    // Runs args and expects it to succeed.
    RunResult ok(const std::vector<std::string>& args, const RunOptions& opts = {}) {
        RunResult r = run(args, opts);
        std::string label;
        for (const auto& a : args) label += a + " ";
        EXPECT_EQ(r.exitCode, 0) << label << "\n" << r.out << r.err;
        return r;
    }

    // Runs args with a terminal on standard input, typing text at the prompt.
    void okAtPrompt(const std::vector<std::string>& args, const std::string& prompt, const std::string& text) {
        auto r = vyrna::testsupport::RunWithTerminal(sb, args, {PtyAnswer{prompt, text}});
        std::string label;
        for (const auto& a : args) label += a + " ";
        EXPECT_EQ(r.exitCode, 0) << label << "\n" << r.out << r.err;
        EXPECT_EQ(r.answered, 1u) << label << r.err;
        EXPECT_NE(r.err.find(prompt), std::string::npos) << r.err;
        steps.push_back({label + "(stdout)", r.out});
        steps.push_back({label + "(stderr)", r.err});
        steps.push_back({label + "(terminal)", r.terminal});
    }

    std::string writeEnvFile(const std::string& file, const std::string& content) {
        const std::string path = importDir() + "/" + file;
        std::ofstream(path) << content;
        return path;
    }

    // Every secret is absent from every output seen so far and from every file the program keeps;
    // the credentials file holds exactly what its mode allows.
    void expectNoLeak(const std::string& when) {
        for (const auto& s : secrets)
            for (const auto& st : steps)
                EXPECT_EQ(st.out.find(s.text), std::string::npos)
                    << when << ": " << s.what << " leaked on " << st.label << ":\n"
                    << st.out;
        size_t files = 0;
        for (const auto& entry : fs::recursive_directory_iterator(sb.ConfigDir())) {
            if (!entry.is_regular_file()) continue;
            ++files;
            const std::string content = readFile(entry.path());
            const bool credentialsFile = entry.path().filename() == "credentials.json";
            for (const auto& s : secrets) {
                bool allowed = credentialsFile && (s.storedAlways || (mode() == "insecure" && s.storedInPlaintext));
                if (allowed) continue;
                EXPECT_EQ(content.find(s.text), std::string::npos)
                    << when << ": " << s.what << " in " << entry.path() << ":\n"
                    << content;
            }
        }
        EXPECT_GE(files, 3u) << "config.json, credentials.json and history.jsonl";
    }

    Sandbox sb;
    std::vector<Secret> secrets;
    std::vector<Step> steps;
};

TEST_P(CredentialSecrets, NeverShownLoggedOrSavedInTheClear) {
    const std::string nimbFlag = name("nimb-flag"), nimbEnv = name("nimb-env"), nimbPty = name("nimb-pty");
    const std::string dbmsFlag = name("dbms-flag"), dbmsEnv = name("dbms-env"), dbmsPty = name("dbms-pty"),
                      dbmsEq = name("dbms-eq");
    const std::string embedFlag = name("embed-flag"), embedEq = name("embed-eq");

    // Cloud API clients: by flag, from an --env file (the flag's name wins over CLIENT_NAME), at the prompt.
    const std::string nimbFlagSecret = secret("NimbFlag", true);
    ok({"credential", "nimb-client", "add", "--name", nimbFlag, "--client-id", "cid-flag", "--client-secret",
        nimbFlagSecret, "--rw"});
    const std::string nimbEnvSecret = secret("NimbEnv", true);
    const std::string nimbEnvFile = writeEnvFile(
        "nimb.txt", "CLIENT_NAME=ignored\nCLIENT_ID=cid-env\nCLIENT_SECRET=" + nimbEnvSecret + "\n");
    ok({"credential", "nimb-client", "add", "--name", nimbEnv, "--env", nimbEnvFile, "--rw"});
    const std::string nimbPtySecret = secret("NimbPty", true);
    okAtPrompt({"credential", "nimb-client", "add", "--name", nimbPty, "--client-id", "cid-pty", "--rw"},
               "Client secret: ", nimbPtySecret);

    // Connection profiles: by flag (with a password in the URI too), in the --flag=value form, from an
    // --env file, at the prompt.
    const std::string dbmsFlagSecret = secret("DbmsFlag", true);
    const std::string uriSecret = secret("UriUserinfo", true, true);
    ok({"credential", "dbms", "add", "--name", dbmsFlag, "--username", "vyrna", "--password", dbmsFlagSecret,
        "--uri", "vorn://vyrna:" + uriSecret + "@db.example:7687", "--rw"});
    const std::string dbmsEqSecret = secret("DbmsEquals", true);
    ok({"credential", "dbms", "add", "--name=" + dbmsEq, "--username=vyrna", "--password=" + dbmsEqSecret,
        "--uri=vorn://db.example:7687", "--rw"});
    const std::string dbmsEnvSecret = secret("DbmsEnv", true);
    const std::string envUriSecret = secret("EnvUriUserinfo", true, true);
    const std::string dbmsEnvFile = writeEnvFile(
        "Vyrna-credentials.txt", "NIMB_INSTANCENAME=" + dbmsEnv + "\nVYRNA_URI=vorn+s://admin:" + envUriSecret +
                                     "@abc.db.example\nVYRNA_USERNAME=admin\nVYRNA_PASSWORD='" + dbmsEnvSecret +
                                     "'\nVYRNA_DATABASE=movies\n");
    ok({"credential", "dbms", "add", "--env", dbmsEnvFile, "--rw"});
    const std::string dbmsPtySecret = secret("DbmsPty", true);
    okAtPrompt({"credential", "dbms", "add", "--name", dbmsPty, "--username", "vyrna", "--uri",
                "vorn://localhost:7687", "--rw"},
               "Password: ", dbmsPtySecret);

    // Embedding credentials: API keys by flag in both forms, a password in the base URL.
    const std::string embedFlagSecret = secret("EmbedFlag", true);
    const std::string baseUrlSecret = secret("BaseUrlUserinfo", true, true);
    ok({"credential", "embed", "add", "--name", embedFlag, "--provider", "openai", "--model", "text-embedding-3-small",
        "--api-key", embedFlagSecret, "--base-url", "https://key:" + baseUrlSecret + "@llm.example/v1", "--rw"});
    const std::string embedEqSecret = secret("EmbedEquals", true);
    ok({"credential", "embed", "add", "--name=" + embedEq, "--provider=huggingface", "--model=BAAI/bge-small-en-v1.5",
        "--api-key=" + embedEqSecret, "--dimensions=384", "--rw"});
    ok({"credential", "dbms", "set-embed", dbmsPty, embedEq, "--rw"});
    ok({"credential", "dbms", "use", dbmsEnv, "--rw"});
    ok({"credential", "embed", "use", embedEq, "--rw"});
    ok({"credential", "nimb-client", "use", nimbPty, "--rw"});

    // What was stored: every profile, with the values from the file and the prompt.
    auto profiles = nlohmann::json::parse(ok({"credential", "dbms", "list", "--format", "json"}).out);
    ASSERT_EQ(profiles.size(), 4u) << profiles.dump();
    std::map<std::string, nlohmann::json> byName;
    for (const auto& p : profiles) byName[p["name"]] = p;
    EXPECT_EQ(byName[dbmsEnv]["database_name"], "movies");
    EXPECT_EQ(byName[dbmsEnv]["uri"], "vorn+s://admin:***@abc.db.example");
    EXPECT_EQ(byName[dbmsEnv]["default"], true);
    EXPECT_EQ(byName[dbmsPty]["embed_credential"], embedEq);
    auto clients = nlohmann::json::parse(ok({"credential", "nimb-client", "list", "--format", "json"}).out);
    ASSERT_EQ(clients.size(), 3u);
    EXPECT_EQ(clients[1]["identifier"], "cid-env");
    const std::string stored = readFile(cliDir() + "/credentials.json");
    for (const auto& s : secrets) {
        const bool expected = s.storedAlways || (mode() == "insecure" && s.storedInPlaintext);
        EXPECT_EQ(stored.find(s.text) != std::string::npos, expected) << s.what << " in " << stored;
    }
    if (mode() == "keyring") {
        EXPECT_EQ(keyringLookup("dbms/" + dbmsPty + "/password"), dbmsPtySecret);
        EXPECT_EQ(keyringLookup("nimb/" + nimbEnv + "/client-secret"), nimbEnvSecret);
        EXPECT_EQ(keyringLookup("embed/" + embedEq + "/api-key"), embedEqSecret);
    }

    // Every read command in every output format, chosen by flag, left to the program on a pipe and
    // under an agent harness.
    RunOptions agent;
    agent.env = {{"CLAUDECODE", "1"}};
    const std::vector<std::vector<std::string>> reads = {
        {"credential", "nimb-client", "list"}, {"credential", "dbms", "list"}, {"credential", "embed", "list"},
        {"config", "list"},  {"config", "get", "credential-storage"}, {"history", "list", "--limit", "0"},
    };
    for (const auto& args : reads) {
        for (const char* format : {"", "default", "json", "table", "toon"}) {
            auto a = args;
            if (*format) a.insert(a.end(), {"--format", format});
            ok(a);
        }
        ok(args, agent);
    }
    // Help of the commands that took the secrets.
    ok({"credential", "dbms", "add", "--help"});
    ok({"agent-context"});
    expectNoLeak("after adding and listing");

    // Failed commands save their output: with the secrets on their command lines.
    const std::string duplicateSecret = secret("Duplicate", false);
    EXPECT_EQ(run({"credential", "dbms", "add", "--name", dbmsFlag, "--username", "u", "--password", duplicateSecret,
                   "--uri", "vorn://h:7687", "--rw"})
                  .exitCode,
              2);
    const std::string reservedSecret = secret("Reserved", false);
    EXPECT_EQ(run({"credential", "dbms", "add", "--name", "desktop", "--username", "u", "--password=" + reservedSecret,
                   "--uri", "vorn://u:" + reservedSecret + "@h:7687", "--rw"})
                  .exitCode,
              2);
    const std::string flagErrorSecret = secret("FlagError", false);
    EXPECT_EQ(run({"credential", "nimb-client", "add", "--name", "x", "--client-id", "y", "--client-secret",
                   flagErrorSecret, "--no-such-flag", "--rw"})
                  .exitCode,
              2);
    const std::string providerSecret = secret("BadProvider", false);
    EXPECT_EQ(run({"credential", "embed", "add", "--name", "z", "--provider", "OpenAI", "--model", "m", "--api-key",
                   providerSecret, "--rw"})
                  .exitCode,
              2);
    const std::string emptyKeySecret = secret("EmptyKeyFile", false);
    const std::string emptyKeyFile =
        writeEnvFile("empty.txt", "CLIENT_NAME=\nCLIENT_ID=c\nCLIENT_SECRET=" + emptyKeySecret + "\n");
    EXPECT_EQ(run({"credential", "nimb-client", "add", "--env", emptyKeyFile, "--rw"}).exitCode, 2);
    const std::string missingSecret = secret("MissingUri", false);
    EXPECT_NE(run({"credential", "dbms", "add", "--name", "m", "--username", "u", "--password", missingSecret,
                   "--rw"})
                  .exitCode,
              0);
    EXPECT_NE(run({"credential", "dbms", "remove", dbmsFlag, "--rw"}).exitCode, 0);  // not confirmed
    size_t saved = 0;
    for (auto it = fs::directory_iterator(cliDir() + "/tee"); it != fs::directory_iterator(); ++it) ++saved;
    EXPECT_GE(saved, 4u);  // one a command and second: dbms add, nimb-client add, embed add, dbms remove
    ok({"history", "list", "--format", "json"});
    expectNoLeak("after failed commands");

    if (mode() == "keyring") {
        // Switching to plaintext moves the secrets into the file and out of the keyring, and back.
        ok({"config", "set", "credential-storage", "insecure", "--rw"});
        const std::string plain = readFile(cliDir() + "/credentials.json");
        for (const auto& s : secrets)
            if (s.storedInPlaintext) {
                EXPECT_NE(plain.find(s.text), std::string::npos) << s.what;
            }
        EXPECT_EQ(keyringLookup("dbms/" + dbmsPty + "/password"), "<none>");
        ok({"config", "set", "credential-storage", "keyring", "--rw"});
        EXPECT_EQ(keyringLookup("dbms/" + dbmsPty + "/password"), dbmsPtySecret);
        // A later run reads them back from the keyring without a warning.
        auto r = ok({"credential", "dbms", "list", "--format", "toon"});
        EXPECT_EQ(r.err, "");
        expectNoLeak("after migrating back to the keyring");
    }

    // Removal, and nothing of the removed credentials is left behind.
    for (const auto& [group, names] : std::vector<std::pair<std::string, std::vector<std::string>>>{
             {"nimb-client", {nimbFlag, nimbEnv, nimbPty}},
             {"dbms", {dbmsFlag, dbmsEq, dbmsEnv, dbmsPty}},
             {"embed", {embedFlag, embedEq}}}) {
        for (const auto& n : names) ok({"credential", group, "remove", n, "--yes", "--force", "--rw"});
        EXPECT_EQ(ok({"credential", group, "list", "--format", "json"}).out, "[]\n") << group;
    }
    if (mode() == "keyring") {
        EXPECT_EQ(keyringLookup("dbms/" + dbmsPty + "/password"), "<none>");
        EXPECT_EQ(keyringLookup("nimb/" + nimbFlag + "/client-secret"), "<none>");
        EXPECT_EQ(keyringLookup("embed/" + embedFlag + "/api-key"), "<none>");
    }
    const std::string emptied = readFile(cliDir() + "/credentials.json");
    for (const auto& s : secrets) EXPECT_EQ(emptied.find(s.text), std::string::npos) << s.what;
    expectNoLeak("after removing");
}

INSTANTIATE_TEST_SUITE_P(StorageModes, CredentialSecrets, ::testing::Values("insecure", "keyring"),
                         [](const auto& info) { return info.param; });

}  // namespace
