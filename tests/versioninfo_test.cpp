/*
 * Checks the version record reader against the program's embedded record and against records built
 * by hand. The builders nest strings in tables, tables in a StringFileInfo block and that under a
 * root; the tree is then laid out as bytes and handed to from_record. Lookups need no ParseRecord
 * call first, and they go through a helper that turns a failure into text, so found, empty and
 * missing values can all be compared as strings. The later tests bend the structure step by step,
 * ending with truncated and overwritten bytes, where a lookup must still finish without reading
 * outside the record.
 */
#include "versioninfo/u_versioninfo.h"

#include <gtest/gtest.h>

#include "failures.h"
#include "text/text.h"
#include "version_record.h"

namespace clipwell {
namespace {

using tools::TVersionBlock;

// With padded set, each block's stored length also counts its alignment padding. The QByteArray
// constructor copies the bytes, so the result outlives the local buffer.
QByteArray bytes_of(const TVersionBlock& root, bool padded = false) {
  const auto bytes = tools::lay_out(root, padded);
  return QByteArray(reinterpret_cast<const char*>(bytes.data()),
                    static_cast<qsizetype>(bytes.size()));
}

// The value, or the failure's message in angle brackets.
std::string lookup(TVersionInfo& info, const char* key) {
  std::string value;
  const std::string message = test::failure_message([&] { value = info.GetStringValue(key); });
  // The brackets keep a failure apart from a value: a missing key gives "<Key not found>", a key
  // with an empty value gives "".
  return message == "<no failure>" ? value : "<" + message + ">";
}

// Keeps the root's own key and value, signature included, and swaps only the children, so a test
// varies the tree under a valid root.
TVersionBlock record_with(std::vector<TVersionBlock> root_children) {
  TVersionBlock root = tools::clipwell_version_record();
  root.children = std::move(root_children);
  return root;
}

TVersionBlock table(const char* key, std::vector<TVersionBlock> strings) {
  return {key, {}, 0, 1, std::move(strings)};
}

TVersionBlock string_file_info(std::vector<TVersionBlock> tables) {
  return {"StringFileInfo", {}, 0, 1, std::move(tables)};
}

TEST(VersionInfo, ReadsTheProgramsOwnRecord) {
  TVersionInfo own;  // the record the build embedded
  TVersionInfo* info = &own;
  EXPECT_EQ(info->GetStringValue("ProductName"), "clipwell light");
  EXPECT_EQ(info->GetStringValue("FileVersion"), "3.1.4.0");
  EXPECT_EQ(info->GetStringValue("productname"), "clipwell light");
  EXPECT_EQ(info->GetStringValue("PRODUCTVERSION"), "3.14");
  EXPECT_EQ(info->GetStringValue("Comments"), "");
  // The low half 0x0409 is the language and the high half 0x04E4 the code page, the reverse of
  // their order in a table key such as "040904E4".
  EXPECT_EQ(info->translations(), std::vector<std::uint32_t>{0x04E40409u});
  EXPECT_EQ(lookup(*info, "Missing"), "<Key not found>");
}

TEST(VersionInfo, ReadsRecordsWhoseLengthsCountTheirPadding) {
  auto info = TVersionInfo::from_record(bytes_of(tools::clipwell_version_record(), true));
  EXPECT_EQ(info->GetStringValue("InternalName"), "clipwell light");
  EXPECT_EQ(info->translations(), std::vector<std::uint32_t>{0x04E40409u});
}

TEST(VersionInfo, FailsToLoadAMissingRecord) {
  // The constructor itself fails; no lookup is needed to notice that the resource is absent.
  EXPECT_EQ(test::failure_message([] { TVersionInfo info(std::string(":/nothing/")); }),
            "Unable to load version info resource");
}

// A later table replaces the earlier one instead of merging with it, so "Only" is gone after the
// second table. The translation list behaves the same way: {2, 3} remains, without the 1.
TEST(VersionInfo, TheLastStringTableAndTranslationWin) {
  TVersionBlock translations{
      "VarFileInfo",
      {},
      0,
      1,
      {tools::words_block("Translation", {1}), tools::words_block("Translation", {2, 3})}};
  auto info = TVersionInfo::from_record(bytes_of(
      record_with({string_file_info({table("040904E4", {tools::string_block("Only", "first")}),
                                     table("040704B0", {tools::string_block("Name", "second")})}),
                   translations})));
  EXPECT_EQ(lookup(*info, "Name"), "second");
  EXPECT_EQ(lookup(*info, "Only"), "<Key not found>");
  EXPECT_EQ(info->translations(), (std::vector<std::uint32_t>{2, 3}));
}

TEST(VersionInfo, EmptyValuesAreEmptyTexts) {
  // A block with no value at all, unlike "ZeroOnly", which is built from an empty text. "Next"
  // shows that the walk steps over both and stays aligned.
  TVersionBlock no_value{"NoValue", {}, 0, 1, {}};
  auto info = TVersionInfo::from_record(bytes_of(record_with(
      {string_file_info({table("040904E4", {no_value, tools::string_block("ZeroOnly", ""),
                                            tools::string_block("Next", "n")})})})));
  EXPECT_EQ(lookup(*info, "NoValue"), "");
  EXPECT_EQ(lookup(*info, "ZeroOnly"), "");
  EXPECT_EQ(lookup(*info, "Next"), "n");
}

// What was read before the unknown block is kept, and the valid block behind it is not reached.
TEST(VersionInfo, AnUnknownRootChildEndsTheWalk) {
  auto info = TVersionInfo::from_record(bytes_of(
      record_with({string_file_info({table("040904E4", {tools::string_block("Before", "b")})}),
                   TVersionBlock{"Unknown", {}, 0, 1, {}},
                   string_file_info({table("040904E4", {tools::string_block("After", "a")})})})));
  EXPECT_EQ(lookup(*info, "Before"), "b");
  EXPECT_EQ(lookup(*info, "After"), "<Key not found>");
}

TEST(VersionInfo, ABadTableKeyOrSignatureFailsEveryLookup) {
  // In turn: a second half that is not hexadecimal, a key that is too short, and a first half that
  // is not hexadecimal.
  for (const char* key : {"0409XYZW", "0409", "ZZZZ04E4"}) {
    auto info = TVersionInfo::from_record(
        bytes_of(record_with({string_file_info({table(key, {tools::string_block("A", "a")})})})));
    EXPECT_FALSE(info->ParseRecord()) << key;
    EXPECT_EQ(lookup(*info, "A"), "<Key not found>") << key;
  }
  TVersionBlock unsigned_record = tools::clipwell_version_record();
  // Spoils the signature at the start of the root's value while the rest of the tree stays intact.
  unsigned_record.value[0] = 0;
  auto info = TVersionInfo::from_record(bytes_of(unsigned_record));
  EXPECT_FALSE(info->ParseRecord());
  EXPECT_TRUE(info->ParseRecord());  // counts as walked, and holds nothing
  EXPECT_EQ(lookup(*info, "ProductName"), "<Key not found>");
}

TEST(VersionInfo, RecordsCutShortOrWithLyingLengthsNeverReadOutside) {
  const QByteArray whole = bytes_of(tools::clipwell_version_record());
  // Tries each shorter length, from 0 to one byte less than the whole. The name must come back
  // complete or not at all; a partly cut value would fail the check.
  for (qsizetype size = 0; size < whole.size(); ++size) {
    // A copy of exactly that size, so that AddressSanitizer sees any read past it.
    auto info = TVersionInfo::from_record(QByteArray(whole.constData(), size));
    const std::string found = lookup(*info, "ProductName");
    EXPECT_TRUE(found == "clipwell light" || found == "<Key not found>") << size;
  }
  // Overwrites one 16-bit word at a time, low byte first, so each length field gets hit in its
  // turn. A length of 0 could keep a walk from advancing, 3 is less than a block's header, and
  // 0xFFFF points far past the end. The value found is not compared, since the damaged word may
  // lie in the text itself.
  for (qsizetype at = 0; at + 1 < whole.size(); at += 2) {
    for (const std::uint16_t lie : {std::uint16_t{0}, std::uint16_t{3}, std::uint16_t{0xFFFF}}) {
      QByteArray damaged = whole;
      damaged[at] = static_cast<char>(lie & 0xFF);
      damaged[at + 1] = static_cast<char>(lie >> 8);
      auto info = TVersionInfo::from_record(damaged);
      lookup(*info, "FileVersion");  // must end, with a value or "Key not found"
    }
  }
}

}  // namespace
}  // namespace clipwell
