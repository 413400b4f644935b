#include "shared/queueTunsafe/queue.h"

#include <gtest/gtest.h>

namespace queueTunsafe {
namespace {

TEST(Queue, FirstInFirstOutAcrossEmptying) {
  Queue<int> q;
  q.Init();
  EXPECT_EQ(q.DequeueTUnsafe(), std::nullopt);
  // Emptied and filled again: the tail must not point at a freed element.
  for (int round = 0; round < 2; ++round) {
    for (int i = 1; i <= 3; ++i) q.EnqueueTUnsafe(i);
    EXPECT_EQ(q.Len(), 3);
    for (int i = 1; i <= 3; ++i) EXPECT_EQ(q.DequeueTUnsafe(), i);
    EXPECT_EQ(q.Len(), 0);
    EXPECT_EQ(q.DequeueTUnsafe(), std::nullopt);
  }
  // A long list is freed without deep recursion.
  for (int i = 0; i < 1000000; ++i) q.EnqueueTUnsafe(i);
  q.Init();
  EXPECT_EQ(q.Len(), 0);
}

}  // namespace
}  // namespace queueTunsafe
