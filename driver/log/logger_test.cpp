/*
 * Checks that NewId counts upward, that Void accepts calls, and the exact JSON each loggable form
 * produces. This includes redaction at the top level only, sorted keys in the string dictionary,
 * quote escaping, and the empty text a NaN causes.
 */
#include "driver/log/logger.h"

#include <gtest/gtest.h>

#include <cmath>

namespace vyrna::log {
namespace {

TEST(Log, NewIdCounts) {
    // Other calls in the process may have advanced the counter, so the test reads a base and
    // checks the next two against it.
    auto a = std::stoul(NewId());
    EXPECT_GE(a, 1u);
    EXPECT_EQ(NewId(), std::to_string(a + 1));
    EXPECT_EQ(NewId(), std::to_string(a + 2));
    Void v;
    // Void is checked only for accepting calls without effect.
    v.Debugf("driver", "1", "x %d", {1});
    v.Error("pool", "", platform::NewError("e"));
}

TEST(Log, LoggableForms) {
    dbtype::Map hello{{"user_agent", "cli/1"}, {"credentials", "secret"}, {"scheme", "basic"}};
    // Keys come out in byte order although they were inserted in a different order.
    EXPECT_EQ(LoggableDictionary{hello}.String(),
              R"({"credentials":"<redacted>","scheme":"basic","user_agent":"cli/1"})");
    dbtype::Map plain{{"b", dbtype::List{1, 2.5, nullptr}}, {"a", dbtype::Map{{"credentials", "kept"}}}};
    // A "credentials" key inside a nested map is kept.
    EXPECT_EQ(LoggableDictionary{plain}.String(), R"({"a":{"credentials":"kept"},"b":[1,2.5,null]})");
    std::vector<std::pair<std::string, std::string>> ctx{{"z", "1"}, {"credentials", "x"}, {"a", "<&>"}};
    // The characters <, & and > are written without escaping.
    EXPECT_EQ(LoggableStringDictionary{ctx}.String(), R"({"a":"<&>","credentials":"<redacted>","z":"1"})");
    std::vector<std::string> bm{"b1", "q\""};
    EXPECT_EQ(LoggableStringList{bm}.String(), R"(["b1","q\""])");
    dbtype::List rec{1, std::nan("")};
    // One NaN empties the text of the whole list.
    EXPECT_EQ(LoggableList{rec}.String(), "");
    EXPECT_EQ(SerializeTrace(dbtype::Node{1, "e", {"L"}, {}}), R"({"Id":1,"ElementId":"e","Labels":["L"],"Props":{}})");
}

}  // namespace
}  // namespace vyrna::log
