// Which parts of a stream have arrived and which connection fetches which.

#include <gtest/gtest.h>

#include "download/transfer/part_map.h"

namespace clipwell {
namespace {

TEST(PartMap, PartsSplitInHalvesAndGoBackToTheConnectionBelow) {
  TPartMap map(1000);
  const auto main = map.claim({0, 1000}, 1000);
  map.advance(main, 100);
  // Nothing is open: the upper half of what the main connection has left.
  EXPECT_EQ(map.next_part(10), (TByteRun{550, 1000}));
  const auto extra = map.claim({550, 1000}, 1000);
  EXPECT_EQ(map.claim_of(main).end, 550);
  map.advance(extra, 50);
  EXPECT_EQ(map.arrived(), 150);
  EXPECT_EQ(map.first_missing(), 100);
  // Halves under the smallest part are not worth a connection.
  EXPECT_FALSE(map.next_part(300));
  // The extra goes; the main connection, whose request reaches the end, reads on into its rest.
  map.release(extra);
  EXPECT_EQ(map.claim_of(main).end, 1000);
  EXPECT_EQ(map.advance(main, 2000), 900);
  EXPECT_TRUE(map.complete());

  // A claim whose request ends with its part cannot read on: the rest lies open.
  TPartMap closed(1000);
  const auto low = closed.claim({0, 500}, 500);
  const auto high = closed.claim({500, 1000}, 1000);
  closed.release(high);
  EXPECT_EQ(closed.claim_of(low).end, 500);
  EXPECT_EQ(closed.next_part(10), (TByteRun{500, 1000}));
}

}  // namespace
}  // namespace clipwell
