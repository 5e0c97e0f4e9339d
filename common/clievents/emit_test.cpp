/*
 * Checks how Emit classifies command lines and how IsNimbURI matches hosts. Recorder stands in for
 * the service and keeps every suffix and event it is handed. InvokerGuard fixes the invoker to
 * "agent" for the test and restores it afterwards. Each case runs against a fresh Recorder and
 * expects exactly one event.
 */
#include "common/clievents/emit.h"

#include <gtest/gtest.h>

#include "buildinfo.h"

namespace common::clievents {
namespace {

class Recorder : public Service {
public:
    void Disable() override {}
    void EmitEvent(const std::string& suffix, TrackEvent event) override {
        suffixes.push_back(suffix);
        events.push_back(std::move(event));
    }
    void Flush() override {}
    std::vector<std::string> suffixes;
    std::vector<TrackEvent> events;
};

class InvokerGuard {
public:
    InvokerGuard() : saved_(invokerFn) { invokerFn = [] { return std::string("agent"); }; }
    ~InvokerGuard() { invokerFn = saved_; }

private:
    decltype(invokerFn) saved_;
};

TEST(Emit, Classification) {
    InvokerGuard guard;
    // Built from the same domain constant the pattern quotes, so the case follows whatever the
    // build defines.
    const std::string nimbHost = std::string("vorn+s://abc123.databases.") + buildinfo::kNimbDatabaseDomain;
    using P = Properties;
    struct Case {
        std::vector<std::string> args;
        bool success;
        std::string suffix;
        P props;
    };
    // A leading flag hides "query" and gives a bare HELP, and "--help=false" cancels help.
    // "--format" does not swallow "--uri" because that argument starts with "-". A "--uri" with no
    // value leaves is_nimb false. "help" as the first word is an ordinary COMMAND, and "-pabc" is
    // redacted after its flag letter.
    const Case cases[] = {
        {{}, true, "HELP", P{{"invoker", "agent"}}},
        {{"--format", "json", "query"}, true, "HELP", P{{"invoker", "agent"}}},
        {{"docker", "list", "--help"}, true, "HELP", P{{"command", "docker"}, {"invoker", "agent"}}},
        {{"docker", "-h"}, true, "HELP", P{{"command", "docker"}, {"invoker", "agent"}}},
        {{"docker", "--help=false", "list"}, true, "COMMAND",
         P{{"command", "docker --help=false list"}, {"success", true}, {"invoker", "agent"}}},
        // "--" ends the flags: a later --help is an argument.
        {{"query", "--", "--help"}, true, "QUERY",
         P{{"command", "query"}, {"success", true}, {"is_nimb", false}, {"invoker", "agent"}}},
        {{"query", "--uri", nimbHost, "MATCH (n) RETURN n"}, true, "QUERY",
         P{{"command", "query"}, {"success", true}, {"is_nimb", true}, {"invoker", "agent"}}},
        {{"query", "--uri=vorn://localhost:7687", "RETURN 1"}, false, "QUERY",
         P{{"command", "query"}, {"success", false}, {"is_nimb", false}, {"invoker", "agent"}}},
        // An unknown flag takes the next argument as its value, as the framework's parser does.
        {{"query", "--format", "--uri", nimbHost}, true, "QUERY",
         P{{"command", "query"}, {"success", true}, {"is_nimb", true}, {"invoker", "agent"}}},
        {{"query", "--uri"}, true, "QUERY",
         P{{"command", "query"}, {"success", true}, {"is_nimb", false}, {"invoker", "agent"}}},
        {{"nimb", "instance", "create", "--password", "S3cret!!"}, true, "NIMB",
         P{{"command", "nimb instance create --password ***"}, {"success", true}, {"invoker", "agent"}}},
        {{"skill", "install", "-pabc"}, false, "SKILL",
         P{{"command", "skill install -p***"}, {"success", false}, {"invoker", "agent"}}},
        {{"startup"}, true, "STARTUP", P{{"command", "startup"}, {"invoker", "agent"}}},
        {{"help", "query"}, true, "COMMAND", P{{"command", "help query"}, {"success", true}, {"invoker", "agent"}}},
        {{"admin", "user", "delete", "bob"}, false, "COMMAND",
         P{{"command", "admin user delete bob"}, {"success", false}, {"invoker", "agent"}}},
    };
    for (const auto& c : cases) {
        Recorder r;
        Emit(r, c.args, c.success);
        std::string desc;
        // Brackets make empty arguments and arguments with spaces visible in failure messages.
        for (const auto& a : c.args) desc += "[" + a + "]";
        ASSERT_EQ(r.events.size(), 1u) << desc;
        EXPECT_EQ(r.suffixes[0], c.suffix) << desc;
        EXPECT_EQ(r.events[0].properties, c.props) << desc;
    }
}

TEST(Emit, IsNimbURI) {
    const std::string d = buildinfo::kNimbDatabaseDomain;
    struct Case {
        std::string uri;
        bool want;
    };
    // The cases probe each part of the pattern: either host prefix, a port or path after the
    // domain, an upper-case prefix, a letter joined to the domain, and the domain cut short by one
    // character.
    const Case cases[] = {
        {"vorn+s://abc.databases." + d, true},
        {"vorn+s://abc.instances." + d + ":7687", true},
        {"https://x.databases." + d + "/db", true},
        {"vorn+s://abc.DATABASES." + d, false},  // case-sensitive
        {"vorn+s://abc.databases." + d + "x", false},  // no word boundary
        {"vorn://localhost:7687", false},
        {"vorn://databases." + d.substr(0, d.size() - 1), false},
        {"", false},
    };
    for (const auto& c : cases) EXPECT_EQ(IsNimbURI(c.uri), c.want) << c.uri;
}

}  // namespace
}  // namespace common::clievents
