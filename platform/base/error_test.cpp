/*
 * Tests the error helpers: finding a kind through wrapping, joining, Result's value or error
 * states and Fault. The tests use a local error kind that carries an integer code.
 */
#include "platform/base/error.h"

#include <gtest/gtest.h>

#include "platform/base/format.h"

using namespace platform;

namespace {
// A kind with its own field, so the test can check that As returns the stored object itself.
class CodeError : public ErrorBase {
public:
    explicit CodeError(int c) : code(c) {}
    std::string Text() const override { return "code " + std::to_string(code); }
    int code;
};
}  // namespace

TEST(Error, AsFindsFirstOfKindThroughChain) {
    Error inner = MakeError<CodeError>(7);
    // Two %w layers put the code error at depth two, reached through each layer's single cause.
    Error outer = Errorf("a: %w", Errorf("b: %w", inner));
    auto* ce = outer.As<CodeError>();
    ASSERT_NE(ce, nullptr);
    EXPECT_EQ(ce->code, 7);
    EXPECT_EQ(NewError("x").As<CodeError>(), nullptr);
    EXPECT_EQ(Error().As<CodeError>(), nullptr);
}

TEST(Error, JoinDropsAbsentAndKeepsAll) {
    Error a = NewError("a"), b = NewError("b");
    // Joining only absent errors yields an absent error, which tests false.
    EXPECT_FALSE(JoinErrors({Error(), Error()}));
    Error j = JoinErrors({a, Error(), b});
    // Absent entries leave no blank line between the two messages.
    EXPECT_EQ(j.Message(), "a\nb");
    EXPECT_TRUE(j.Is(a));
    EXPECT_TRUE(j.Is(b));
}

TEST(Result, HoldsValueOrError) {
    Result<int> ok = 5;
    EXPECT_TRUE(ok.ok());
    EXPECT_EQ(*ok, 5);
    Result<int> bad = NewError("no");
    EXPECT_FALSE(bad.ok());
    EXPECT_EQ(bad.error().Message(), "no");
    // A Result built from an absent error throws rather than becoming a failure with no error.
    EXPECT_THROW({ Result<int> r{Error{}}; (void)r; }, std::logic_error);
}

TEST(Fault, CarriesError) {
    try {
        // Panic never returns; both what() and the carried error give the same message.
        Panic(NewError("bad"));
    } catch (const Fault& f) {
        EXPECT_STREQ(f.what(), "bad");
        EXPECT_EQ(f.error().Message(), "bad");
    }
}

// A copy of a non-const Result<bool> must not go through the value's explicit bool test.
TEST(Result, CopyOfBoolResultKeepsItsError) {
    Result<bool> failed = NewError("broke");
    Result<bool> copy = failed;
    ASSERT_FALSE(copy.ok());
    EXPECT_EQ(copy.error().Message(), "broke");
    // A false value must stay a held value and not be read as a failure.
    Result<bool> no = false;
    Result<bool> copyNo = no;
    ASSERT_TRUE(copyNo.ok());
    EXPECT_FALSE(*copyNo);
}
