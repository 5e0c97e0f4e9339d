/*
 * Tests the keyring client in two ways. With VYRNA_TEST_KEYRING=1 it stores, reads and deletes
 * real entries and cross-checks them with the secret-tool command; without that variable those
 * tests skip. The unreachable-bus tests run this same binary again as a child, filtered to
 * KeyringChild, with a chosen session bus address. They pass when the child exits 0 within a bound
 * on wall time.
 */
#include "platform/keyring/keyring.h"

#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

extern char** environ;

namespace kr = platform::keyring;

namespace {

bool realKeyring() {
    const char* v = std::getenv("VYRNA_TEST_KEYRING");
    return v && std::string(v) == "1";
}

std::string run(const std::string& cmd) {
    std::string out;
    FILE* p = popen(cmd.c_str(), "r");
    if (!p) return out;
    std::array<char, 512> buf{};
    size_t n;
    while ((n = fread(buf.data(), 1, buf.size(), p)) > 0) out.append(buf.data(), n);
    pclose(p);
    return out;
}

// A service name of this test run, so that parallel runs never meet.
std::string service() { return "vyrna-cli-test-" + std::to_string(getpid()); }

}  // namespace

TEST(Keyring, SetGetDeleteAgainstTheSecretService) {
    if (!realKeyring()) GTEST_SKIP() << "VYRNA_TEST_KEYRING is not set";
    const std::string svc = service(), key = "dbms/local/password";
    // An Error is true on failure, so ASSERT_FALSE means success. The second Set replaces the
    // first value in the same entry.
    ASSERT_FALSE(kr::Set(svc, key, "first"));
    ASSERT_FALSE(kr::Set(svc, key, "s3cr\xc3\xa9t with spaces"));
    auto got = kr::Get(svc, key);
    ASSERT_TRUE(got.ok()) << got.error().Message();
    EXPECT_EQ(*got, "s3cr\xc3\xa9t with spaces");

    // The item is the one named by the attributes service and username, with the program's label.
    EXPECT_EQ(run("secret-tool lookup service '" + svc + "' username '" + key + "'"), "s3cr\xc3\xa9t with spaces");
    std::string listing = run("secret-tool search --all service '" + svc + "' username '" + key + "' 2>&1");
    EXPECT_NE(listing.find("label = Password for '" + key + "' on '" + svc + "'"), std::string::npos) << listing;

    ASSERT_FALSE(kr::Delete(svc, key));
    auto gone = kr::Get(svc, key);
    ASSERT_FALSE(gone.ok());
    EXPECT_TRUE(kr::IsNotFound(gone.error()));
    // After deletion, both Get and a second Delete report not-found.
    EXPECT_TRUE(kr::IsNotFound(kr::Delete(svc, key)));
}

TEST(Keyring, NotFoundOnlyForMissingEntries) {
    if (!realKeyring()) GTEST_SKIP() << "VYRNA_TEST_KEYRING is not set";
    auto got = kr::Get(service(), "__never-stored__");
    ASSERT_FALSE(got.ok());
    EXPECT_TRUE(kr::IsNotFound(got.error()));
    // IsNotFound goes by identity or type, not by message, so keyring-like text alone is not
    // not-found.
    EXPECT_FALSE(kr::IsNotFound(platform::NewError("keyring get: locked")));
}

// Runs in a child process with a session bus address chosen by the parent test.
TEST(KeyringChild, AnswersWithinTheLimit) {
    // Skipped in normal runs; only runChild sets this variable.
    if (!std::getenv("VYRNA_KEYRING_CHILD")) GTEST_SKIP() << "run by the unreachable-bus tests";
    // 700 ms per call keeps three calls well under the 20-second bound the parent tests check.
    kr::SetCallTimeout(std::chrono::milliseconds(700));
    auto got = kr::Get("vyrna-cli", "__probe__");
    ASSERT_FALSE(got.ok());
    // A missing or silent bus must fail without being mistaken for a missing entry.
    EXPECT_FALSE(kr::IsNotFound(got.error())) << got.error().Message();
    // EXPECT_TRUE because Set must return an error here.
    EXPECT_TRUE(kr::Set("vyrna-cli", "k", "v"));
    EXPECT_FALSE(kr::IsNotFound(kr::Delete("vyrna-cli", "k")));
}

namespace {

// Runs the child test above with the given bus address; returns its exit status and duration.
std::pair<int, std::chrono::milliseconds> runChild(const std::string& busAddress) {
    std::vector<std::string> env;
    for (char** e = environ; *e; e++) {
        std::string v(*e);
        // Drops any inherited bus address and DISPLAY; the chosen address and the child flag are
        // added after the loop.
        if (v.rfind("DBUS_SESSION_BUS_ADDRESS=", 0) == 0 || v.rfind("DISPLAY=", 0) == 0) continue;
        env.push_back(v);
    }
    env.push_back("DBUS_SESSION_BUS_ADDRESS=" + busAddress);
    env.push_back("VYRNA_KEYRING_CHILD=1");
    std::vector<char*> envp;
    for (auto& v : env) envp.push_back(v.data());
    envp.push_back(nullptr);
    // /proc/self/exe runs this same test binary again, and the filter limits it to the child test.
    std::string self = "/proc/self/exe", filter = "--gtest_filter=KeyringChild.AnswersWithinTheLimit";
    char* argv[] = {self.data(), filter.data(), nullptr};
    auto start = std::chrono::steady_clock::now();
    pid_t pid = 0;
    if (posix_spawn(&pid, "/proc/self/exe", nullptr, nullptr, argv, envp.data()) != 0) return {-1, {}};
    int status = 0;
    waitpid(pid, &status, 0);
    auto took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
    // A child that did not exit normally, for example one killed by a signal, counts as -1.
    return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, took};
}

}  // namespace

TEST(Keyring, MissingBusIsAnErrorNotNotFound) {
    auto [rc, took] = runChild("unix:path=/nonexistent/vyrna-test-bus");
    EXPECT_EQ(rc, 0);
    EXPECT_LT(took, std::chrono::seconds(20));
}

TEST(Keyring, SilentBusTimesOut) {
    // A socket that accepts connections and never answers, like a wedged bus daemon.
    char dir[] = "/tmp/keyring-bus-XXXXXX";
    ASSERT_TRUE(mkdtemp(dir));
    std::string path = std::string(dir) + "/bus";
    int s = socket(AF_UNIX, SOCK_STREAM, 0);
    ASSERT_GE(s, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", path.c_str());
    ASSERT_EQ(bind(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    // listen lets connections complete in the backlog even though nothing accepts or replies, so
    // each call waits until the time limit cancels it.
    ASSERT_EQ(listen(s, 16), 0);
    auto [rc, took] = runChild("unix:path=" + path);
    // The socket and its directory are removed only after the child has exited.
    close(s);
    unlink(path.c_str());
    rmdir(dir);
    EXPECT_EQ(rc, 0);
    EXPECT_LT(took, std::chrono::seconds(20));
}
