// How far a record is trusted when a download goes on, and what the part file's record says as
// parts arrive: plain bookkeeping and a file, without a network.

#include <gtest/gtest.h>

#include "download/transfer/part_file.h"
#include "download/transfer/stream_parts.h"
#include "temp_folder.h"

namespace clipwell {
namespace {

TEST(StreamParts, ARecordVouchesOnlyForWhatItsFileAndValidatorCanBear) {
  struct TCase {
    const char* what;
    TStreamIdentity identity;
    TArrivedParts arrived;
    std::int64_t size;
    std::vector<TByteRun> trusted;
  };
  const TCase cases[] = {
      {"a stream of unknown length: one run from its start",
       {-1, "\"v1\"", ""},
       {},
       500,
       {{0, 500}}},
      {"no validator, the size says it all", {1000, "", ""}, {}, 500, {{0, 500}}},
      {"no validator: nothing beyond the first hole",
       {1000, "", ""},
       {600, {{0, 200}, {300, 400}}},
       700,
       {{0, 200}}},
      {"no validator, a hole at the start: nothing", {1000, "", ""}, {600, {{300, 400}}}, 700, {}},
      {"a weak tag vouches for nothing beyond a hole",
       {1000, "W/\"v1\"", ""},
       {600, {{0, 200}, {300, 400}}},
       700,
       {{0, 200}}},
      {"a validator: every run and the tail",
       {1000, "\"v1\"", ""},
       {600, {{0, 200}, {300, 400}}},
       700,
       {{0, 200}, {300, 400}, {600, 700}}},
      {"a validator, never beyond the file's end",
       {1000, "", "Tue, 01 Jan 2030 00:00:00 GMT"},
       {600, {{0, 200}, {300, 400}}},
       350,
       {{0, 200}, {300, 350}}},
  };
  for (const TCase& c : cases) {
    const TStreamParts parts(c.identity, c.arrived, c.size);
    EXPECT_EQ(parts.map().arrived_runs(), c.trusted) << c.what;
    EXPECT_EQ(parts.identity(), c.identity) << c.what;
  }
}

TEST(StreamParts, TheFirstGapEndsWhereTheNextRunBegins) {
  TStreamParts parts({1000, "\"v1\"", ""}, {600, {{0, 200}, {300, 400}}}, 700);
  EXPECT_EQ(parts.first_gap(), (TByteRun{200, 300}));
  EXPECT_TRUE(parts.joinable());
  parts.forget();
  EXPECT_FALSE(parts.joinable());
  EXPECT_EQ(parts.first_gap(), (TByteRun{0, TPartMap::unbounded}));
  // A 416 for the whole length: all is in only when every byte up to it is.
  EXPECT_FALSE(parts.complete_at(100));
  parts.map().mark({0, 100});
  EXPECT_TRUE(parts.complete_at(100));
  EXPECT_EQ(parts.map().length(), 100);
}

// The record learns of a hole before the write that leaves it, and says no more than what is in
// the file when a Stop cuts it to its first run.
TEST(PartFile, TheRecordLearnsOfAHoleFirstAndNeverSaysMoreThanTheFileHolds) {
  test::TTempFolder folder;
  TFileStream file((folder / "video.flv_").string(), TFileStream::TCreate::resumable);
  std::vector<TArrivedParts> records;
  std::vector<std::int64_t> sizes_at_record;
  TPartFile part_file(
      file,
      [&](const TStreamIdentity& identity, const TArrivedParts& arrived) {
        EXPECT_EQ(identity.etag, "\"v1\"");
        records.push_back(arrived);
        sizes_at_record.push_back(file.written());
        return true;
      },
      1000, 0, 0);
  TStreamParts parts({3000, "\"v1\"", ""}, {}, 0);
  part_file.begin(parts, true);
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records.back(), TArrivedParts{});

  part_file.write(parts, 0, std::string(100, 'a'));
  parts.map().mark({0, 100});
  part_file.wrote(parts);
  EXPECT_EQ(records.size(), 1u);  // fewer than 1000 bytes since the last record
  // A write at 2000 leaves a hole: the record names the tail before the write.
  part_file.write(parts, 2000, std::string(200, 'b'));
  ASSERT_EQ(records.size(), 2u);
  EXPECT_EQ(records.back(), (TArrivedParts{2000, {{0, 100}}}));
  EXPECT_EQ(sizes_at_record.back(), 100);
  parts.map().mark({2000, 2200});
  part_file.write(parts, 100, std::string(900, 'c'));
  parts.map().mark({100, 1000});
  part_file.wrote(parts);
  ASSERT_EQ(records.size(), 3u);  // 1000 bytes more since the last record
  EXPECT_EQ(records.back(), (TArrivedParts{2000, {{0, 1000}, {2000, 2200}}}));

  // Cut to its first run: the record says no more than that run before the cut.
  parts.map().reset(parts.map().length());
  parts.map().mark({0, 1000});
  part_file.cut_to(parts, 1000);
  ASSERT_EQ(records.size(), 4u);
  EXPECT_EQ(records.back(), (TArrivedParts{2200, {{0, 1000}}}));
  EXPECT_EQ(file.written(), 1000);
  part_file.record(parts);
  EXPECT_EQ(records.back(), TArrivedParts{});  // one run to the file's end: its size says it
  EXPECT_EQ(test::read_file(folder / "video.flv_"), std::string(100, 'a') + std::string(900, 'c'));
}

}  // namespace
}  // namespace clipwell
