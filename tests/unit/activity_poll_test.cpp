#include <gtest/gtest.h>

#include <string>

#include "activity/poll.hpp"

namespace quillomar::activity {
namespace {

TEST(ActivitySeen, RemembersTheLast500Ids) {
    Activity a;
    EXPECT_TRUE(mark_seen(a, "e0"));
    EXPECT_FALSE(mark_seen(a, "e0"));
    for (int i = 1; i < 500; ++i) ASSERT_TRUE(mark_seen(a, "e" + std::to_string(i)));
    EXPECT_FALSE(mark_seen(a, "e0"));   // still one of the 500
    EXPECT_TRUE(mark_seen(a, "e500"));  // the 501st pushes e0 out
    EXPECT_EQ(a.seen.ids.size(), kSeenCapacity);
    EXPECT_EQ(a.seen.order.size(), kSeenCapacity);
    EXPECT_FALSE(mark_seen(a, "e1"));
    EXPECT_TRUE(mark_seen(a, "e0"));  // fell out of the window: new again
}

}  // namespace
}  // namespace quillomar::activity
