#include "common/clierr/clierr.h"

#include <gtest/gtest.h>

#include <sstream>

using namespace common::clierr;

namespace {

struct Rendered {
    std::string out, err;
};

Rendered render(const platform::Error& e, const std::string& format) {
    std::ostringstream out, err;
    Render(e, out, err, format);
    return {out.str(), err.str()};
}

TEST(Render, UsageErrorWithSuggestionInEachFormat) {
    auto e = NewUsageError("unknown flag %q", "--frob").WithSuggestion("run 'vyrna-cli --help'");
    struct Case {
        std::string format, out, err;
    };
    const Case cases[] = {
        {"json",
         R"({"error":{"code":"usage_error","exit_code":2,"message":"unknown flag \"--frob\"",)"
         R"("suggestion":"run 'vyrna-cli --help'","retryable":false}})"
         "\n",
         "Error: unknown flag \"--frob\" (exit 2)\n"},
        {"toon",
         "error:\n  code: usage_error\n  exit_code: 2\n  message: \"unknown flag \\\"--frob\\\"\"\n"
         "  retryable: false\n  suggestion: run 'vyrna-cli --help'\n",
         "Error: unknown flag \"--frob\" (exit 2)\n"},
        {"table", "", "Error: unknown flag \"--frob\" (exit 2)\nrun 'vyrna-cli --help'\n"},
        {"default", "", "Error: unknown flag \"--frob\" (exit 2)\nrun 'vyrna-cli --help'\n"},
        {"", "", "Error: unknown flag \"--frob\" (exit 2)\nrun 'vyrna-cli --help'\n"},
        {"JSON", "", "Error: unknown flag \"--frob\" (exit 2)\nrun 'vyrna-cli --help'\n"},
    };
    for (const auto& c : cases) {
        auto r = render(e, c.format);
        EXPECT_EQ(r.out, c.out) << c.format;
        EXPECT_EQ(r.err, c.err) << c.format;
    }
}

TEST(Render, TeePathIsLastErrorLineInEveryFormat) {
    auto e = NewNotFoundError("no database %s", "films").WithResource("database", "films").WithTeePath("/t/x.log");
    for (std::string f : {"json", "toon", "table", ""}) {
        auto r = render(e, f);
        const std::string last = "Full output saved: /t/x.log\n";
        ASSERT_GE(r.err.size(), last.size()) << f;
        EXPECT_EQ(r.err.substr(r.err.size() - last.size()), last) << f;
    }
    EXPECT_EQ(render(e, "json").out,
              R"({"error":{"code":"not_found","exit_code":3,"message":"no database films","resource_type":"database",)"
              R"("resource_id":"films","tee_path":"/t/x.log","retryable":false}})"
              "\n");
    EXPECT_EQ(render(e, "toon").out,
              "error:\n  code: not_found\n  exit_code: 3\n  message: no database films\n  resource_id: films\n"
              "  resource_type: database\n  retryable: false\n  tee_path: /t/x.log\n");
    // The plain form prints neither the resource nor the retry flag.
    EXPECT_EQ(render(e, "table").err, "Error: no database films (exit 3)\nFull output saved: /t/x.log\n");
}

TEST(Render, RateLimitIsRetryableWithoutDelayKey) {
    auto e = NewRateLimitError("slow down");
    e->RetryAfter = "30";
    auto r = render(e, "json");
    EXPECT_EQ(r.out, R"({"error":{"code":"rate_limited","exit_code":7,"message":"slow down","retryable":true}})"
                     "\n");
}

TEST(Render, PlainErrorIsFatalAndAbsentPrintsNothing) {
    auto r = render(platform::NewError("disk <full> & \x1b"), "json");
    EXPECT_EQ(r.out,
              R"({"error":{"code":"fatal_error","exit_code":1,"message":"disk \u003cfull\u003e \u0026 \u001b",)"
              R"("retryable":false}})"
              "\n");
    EXPECT_EQ(r.err, "Error: disk <full> & \x1b (exit 1)\n");
    auto none = render(platform::Error(), "json");
    EXPECT_EQ(none.out + none.err, "");
    // A CLIError found through the chain keeps its own category.
    platform::Error cause = NewAuthError("token expired");
    auto wrapped = render(platform::Errorf("login: %w", cause), "table");
    EXPECT_EQ(wrapped.err, "Error: token expired (exit 4)\n");
}

TEST(Envelope, ToonWithoutOptionalsHasFourKeysInOrder) {
    auto e = NewConflictError("busy");
    auto t = marshalEnvelopeToon(BuildEnvelope(*e).error);
    ASSERT_TRUE(t.ok());
    EXPECT_EQ(*t, "error:\n  code: conflict\n  exit_code: 5\n  message: busy\n  retryable: false");
}

TEST(NewCLIError, WrapsOneCauseAndFormatsFully) {
    platform::Error cause = platform::NewError("connection refused");
    auto e = NewUpstreamError("calling %s: %w", "api", cause);
    EXPECT_EQ(e->Message, "calling api: connection refused");
    EXPECT_EQ(platform::Error(e).Unwrap(), cause);
    EXPECT_TRUE(platform::Error(e).Is(cause));
    EXPECT_TRUE(e->Retryable);
    EXPECT_EQ(e->CodeName, "upstream_error");
    // Two wrapped causes: none kept. No arguments and no "%": taken as it stands.
    auto two = NewFatalError("%w %w", cause, cause);
    EXPECT_FALSE(two->Err);
    EXPECT_EQ(NewFatalError("100 done")->Message, "100 done");
}

}  // namespace
