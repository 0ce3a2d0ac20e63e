// The kernel's routine holder: a callable kept inside it or, when too big,
// on the heap, run once per call, moved without copying and destroyed once.
#include <array>
#include <functional>
#include <memory>

#include <gtest/gtest.h>

#include "sim/routine.h"

namespace {

// A callable padded to a chosen size, whose captured token counts how many
// copies of it are alive.
template <size_t Size>
struct Counted {
    std::shared_ptr<int> token;
    int* calls;
    std::array<char, Size> padding{};
    void operator()() { ++*calls; }
};

template <typename T>
class RoutineTest : public ::testing::Test {};

// Well inside, exactly the room inside, and too big for it.
using Sizes = ::testing::Types<Counted<1>, Counted<6 * sizeof(void*) - sizeof(std::shared_ptr<int>) - sizeof(int*)>,
                               Counted<256>>;
TYPED_TEST_SUITE(RoutineTest, Sizes);

TYPED_TEST(RoutineTest, RunsTheCallableAndDestroysItOnceAfterMoves) {
    int calls = 0;
    auto token = std::make_shared<int>(0);
    std::weak_ptr<int> watch = token;
    {
        sim::Routine first = TypeParam{std::move(token), &calls};
        first();
        sim::Routine second = std::move(first);
        EXPECT_FALSE(first);
        sim::Routine third;
        third = std::move(second);
        third();
        EXPECT_EQ(calls, 2);
        EXPECT_EQ(watch.use_count(), 1);
        third = nullptr;
        EXPECT_TRUE(watch.expired());
        EXPECT_FALSE(third);
    }
    EXPECT_TRUE(watch.expired());
}

TEST(Routine, AnEmptyRoutineThrowsWhenCalled) {
    sim::Routine empty;
    EXPECT_THROW(empty(), std::bad_function_call);
}

}  // namespace
