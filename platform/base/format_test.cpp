/*
 * Table tests for Sprintf verbs and error markers, for Errorf's recording of %w causes, and for
 * the Go-style duration text.
 */
#include "platform/base/format.h"

#include <gtest/gtest.h>

using namespace platform;
using namespace std::chrono_literals;

TEST(Sprintf, Verbs) {
    std::vector<std::string> list{"a", "b c"};
    std::vector<int> ints{1, 3};
    Error e = NewError("boom");
    // Each case holds the produced text and the expected text, both computed when the array is
    // built.
    struct Case {
        std::string got, want;
    } cases[] = {
        {Sprintf("%s=%d", "k", 42), "k=42"},
        {Sprintf("%q", "a\"b\n\t\\"), "\"a\\\"b\\n\\t\\\\\""},
        {Sprintf("%q", std::string("\x01\x7f")), "\"\\x01\\x7f\""},
        {Sprintf("%q", std::string("\xff")), "\"\\xff\""},
        {Sprintf("%q", "héllo"), "\"héllo\""},
        {Sprintf("%v %v %v", 1.5, true, e), "1.5 true boom"},
        {Sprintf("%v", 1000000.0), "1e+06"},
        {Sprintf("%v", 123456.0), "123456"},
        {Sprintf("%v", 0.0001), "0.0001"},
        {Sprintf("%v", 0.00001), "1e-05"},
        {Sprintf("%+v", list), "[a b c]"},
        {Sprintf("%+v", ints), "[1 3]"},
        {Sprintf("%x %X", 255, 255), "ff FF"},
        {Sprintf("%x", "hi"), "6869"},
        {Sprintf("%02X%02X", 0, 5), "0005"},
        {Sprintf("%5d|%-5d|%05d", 7, 7, -7), "    7|7    |-0007"},
        {Sprintf("%.2f", 3.14159), "3.14"},
        {Sprintf("100%%"), "100%"},
        {Sprintf("%d", -9223372036854775807LL - 1), "-9223372036854775808"},
        {Sprintf("%d %s"), "%!d(MISSING) %!s(MISSING)"},
        {Sprintf("%s", 5s + 0ms), "5s"},
        {Sprintf("%v", Error()), "<nil>"},
    };
    // EXPECT_EQ keeps going after a mismatch, so every case is checked.
    for (const auto& c : cases) EXPECT_EQ(c.got, c.want);
}

TEST(Errorf, WrapsCauses) {
    Error cause = NewError("root");
    Error e = Errorf("layer: %w", cause);
    EXPECT_EQ(e.Message(), "layer: root");
    EXPECT_TRUE(e.Is(cause));
    // With exactly one %w, Unwrap returns the same shared object, so == holds.
    EXPECT_EQ(e.Unwrap(), cause);
    Error plain = Errorf("layer: %v", cause);
    // %v prints the cause's message but does not record it as a cause.
    EXPECT_FALSE(plain.Is(cause));
    Error two = Errorf("%w and %w", cause, NewError("other"));
    // Is finds a target among several recorded causes.
    EXPECT_TRUE(two.Is(cause));
    EXPECT_FALSE(two.Unwrap());  // several causes: no single one
}

TEST(FormatDuration, GoStyle) {
    struct Case {
        std::chrono::nanoseconds d;
        // Each duration is converted to nanoseconds when the table is built.
        const char* want;
    } cases[] = {
        {0ns, "0s"},          {90s, "1m30s"},     {250ms, "250ms"},         {2h, "2h0m0s"},
        {1500ms, "1.5s"},     {100ns, "100ns"},   {1500ns, "1.5\xC2\xB5s"}, {-3s, "-3s"},
        {3h + 25min + 7s + 500ms, "3h25m7.5s"},
    };
    // Streaming the expected text labels a failing case in the output.
    for (const auto& c : cases) EXPECT_EQ(FormatDuration(c.d), c.want) << c.want;
}
