// The record in a kept download that tells the next Start what it holds.

#include <gtest/gtest.h>

#include "download/resume_record.h"

namespace clipwell {
namespace {

TEST(ResumeRecord, KeepsItsPartsAndReadsTheFirstFormat) {
  const TResumeRecord record{"link", {3000, "\"e\"", "date"}, {2500, {{0, 100}, {200, 300}}}};
  EXPECT_EQ(record_from_text(record_text(record)), record);
  const auto first = record_from_text("clipwell resume 1\nlink\n3000\n\"e\"\ndate\n");
  ASSERT_TRUE(first);
  EXPECT_EQ(first->arrived, TArrivedParts{});
  for (const char* bad : {"clipwell resume 2\nlink\n3000\n\"e\"\ndate\n0\n5-1\n",
                          "clipwell resume 2\nlink\n3000\n\"e\"\ndate\n0\n0-9 5-20\n",
                          "clipwell resume 2\nlink\n3000\n\"e\"\ndate\nx\n\n"})
    EXPECT_FALSE(record_from_text(bad)) << bad;
}

}  // namespace
}  // namespace clipwell
