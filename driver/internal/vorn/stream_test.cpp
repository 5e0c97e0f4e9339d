/*
 * Exercises openstreams and stream without a connection. The tests show that attach only works
 * when no stream is current, that reset makes earlier streams stale while keeping the generation
 * non-zero, and that foreign handles are refused. They also show that records come out before the
 * error and that detach stores the outcome on the current stream.
 */
#include "driver/internal/vorn/stream.h"

#include <gtest/gtest.h>

namespace vyrna::internal::vorn {
namespace {

vyrna::db::Record rec(int v) {
    vyrna::db::Record r;
    r.Values.emplace_back(v);
    return r;
}

TEST(OpenStreamsTest, Bookkeeping) {
    openstreams os;
    auto a = os.make(10), b = os.make(10);
    os.attach(a);
    EXPECT_EQ(os.num, 1);
    EXPECT_TRUE(os.isSafe(*a));
    // Another stream is current: attaching does nothing.
    os.attach(b);
    EXPECT_EQ(os.num, 1);
    EXPECT_EQ(os.curr, a);
    EXPECT_FALSE(os.isSafe(*b));
    // A reset makes every earlier stream stale, and the generation is never 0.
    os.reset();
    EXPECT_FALSE(os.isSafe(*a));
    EXPECT_EQ(os.num, 0);
    EXPECT_NE(os.key, 0u);
    // Removing a stream that was never attached counts it out all the same.
    os.remove(*b);
    // remove decrements unconditionally, so num goes negative here; the next reset sets it back to
    // 0.
    EXPECT_EQ(os.num, -1);
    EXPECT_FALSE(os.isSafe(*b)) << "a removed stream has key 0, which no generation has";
    os.reset();
    EXPECT_EQ(os.num, 0);
}

TEST(OpenStreamsTest, GenerationsNeverRepeat) {
    openstreams os;
    auto s = os.make(1);
    os.attach(s);
    uint64_t first = os.key;
    for (int i = 0; i < 1000; i++) os.reset();
    EXPECT_FALSE(os.isSafe(*s));
    // Each reset adds exactly one, so 1000 resets give first + 1000 and no value repeats.
    EXPECT_EQ(os.key, first + 1000);
}

TEST(OpenStreamsTest, HandlesOfOtherKindsOrOwners) {
    openstreams mine, theirs;
    class Other : public idb::StreamRef {};
    EXPECT_EQ(mine.getUnsafe(nullptr).error().Message(), "invalid stream handle");
    // A StreamRef of another type fails the dynamic_cast. One made by another openstreams fails
    // the owner check.
    EXPECT_FALSE(mine.getUnsafe(std::make_shared<Other>()).ok());
    EXPECT_FALSE(mine.getUnsafe(theirs.make(1)).ok());
    EXPECT_TRUE(mine.getUnsafe(mine.make(1)).ok());
}

TEST(StreamTest, RecordsBeforeTheError) {
    openstreams os;
    auto s = os.make(10);
    s->push(rec(1));
    s->push(rec(2));
    s->err = platform::NewError("boom");
    // Err hides the error while records are still buffered.
    EXPECT_FALSE(s->Err());
    idb::NextResult r;
    ASSERT_TRUE(s->bufferedNext(r));
    EXPECT_TRUE(r.record);
    r = {};
    ASSERT_TRUE(s->bufferedNext(r));
    EXPECT_TRUE(r.record);
    EXPECT_EQ(s->Err().Message(), "boom");
    r = {};
    ASSERT_TRUE(s->bufferedNext(r));
    EXPECT_FALSE(r.record);
    EXPECT_EQ(r.err.Message(), "boom");
    auto empty = os.make(10);
    // A stream with no records, no error and no summary reports that nothing was found.
    EXPECT_FALSE(empty->bufferedNext(r));
}

TEST(OpenStreamsTest, DetachStoresTheOutcome) {
    openstreams os;
    auto s = os.make(10);
    os.attach(s);
    os.detach(nullptr, platform::NewError("gone"));
    EXPECT_EQ(os.num, 0);
    EXPECT_FALSE(os.curr);
    EXPECT_EQ(s->err.Message(), "gone");
    // detach goes through remove, so the key drops to 0 and num returns to 0.
    EXPECT_EQ(s->key, 0u);
}

}  // namespace
}  // namespace vyrna::internal::vorn
