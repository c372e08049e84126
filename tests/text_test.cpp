/*
 * Pins down the string helpers by literal input and expected result: searching, copying, trimming,
 * replacing, cutting out marked pieces, and reading integers. Positions are 1-based throughout and
 * 0 stands for no match, a convention the cutting helpers build on when their key is absent.
 * Out-of-range positions and counts are clipped rather than refused; only integer conversion
 * reports bad input by a failure, and it has a variant that returns a fallback.
 */
#include "text/text.h"

#include <gtest/gtest.h>

#include "failures.h"

namespace clipwell {
namespace {

TEST(Text, PositionsCountFromOneAndZeroMeansNotFound) {
  EXPECT_EQ(text_pos("b", "abcb"), 2u);
  EXPECT_EQ(text_pos("B", "abcb"), 0u);  // case counts
  EXPECT_EQ(text_pos("", "abc"), 0u);
  EXPECT_EQ(text_pos("abcd", "abc"), 0u);
  EXPECT_EQ(text_pos_from("b", "abcb", 0), 2u);
  EXPECT_EQ(text_pos_from("b", "abcb", 1), 2u);
  EXPECT_EQ(text_pos_from("b", "abcb", 2), 2u);  // a match that begins at from counts
  EXPECT_EQ(text_pos_from("b", "abcb", 3), 4u);
  EXPECT_EQ(text_pos_from("b", "abcb", 5), 0u);
  EXPECT_EQ(text_pos_from("b", "abcb", -7), 2u);
}

TEST(Text, CopyClipsAtTheEnds) {
  struct TCase {
    std::int64_t start, count;
    const char* expected;
  };
  // A start below 1 is raised to 1 without shortening the count: start -4 with count 2 still gives
  // "ab", not an empty text.
  for (const TCase& c : {TCase{1, 3, "abc"}, TCase{4, 10, "def"}, TCase{6, 1, "f"}, TCase{7, 1, ""},
                         TCase{2, 0, ""}, TCase{2, -3, ""}, TCase{0, 2, "ab"}, TCase{-4, 2, "ab"}})
    EXPECT_EQ(text_copy("abcdef", c.start, c.count), c.expected) << c.start << "," << c.count;
}

TEST(Text, TrimDropsControlCharactersAndBlanksOnly) {
  EXPECT_EQ(text_trim(" \t\r\n a b \x01\x1f "), "a b");
  EXPECT_EQ(text_trim("   "), "");
  EXPECT_EQ(text_trim(""), "");
  // Where char is signed, 0xA0 is negative, so the comparison with 32 has to be made on unsigned
  // values or these bytes would be trimmed.
  EXPECT_EQ(text_trim("\xA0x\xA0"), "\xA0x\xA0");  // bytes above 32 stay
}

TEST(Text, ReplaceAllScansLeftToRightWithoutOverlaps) {
  EXPECT_EQ(text_replace_all("aaaa", "aa", "b"), "bb");
  EXPECT_EQ(text_replace_all("%2 0x", " ", ""), "%20x");
  EXPECT_EQ(text_replace_all("abc", "", "x"), "abc");
  EXPECT_EQ(text_replace_all("abab", "ab", "abab"), "abababab");  // no rescan of new text
}

TEST(Text, CutsBetweenAKeyAndTheNextEnd) {
  EXPECT_EQ(text_between("a <k> v1 </k> <k>v2</k>", "<k>", "</k>"), "v1");
  // Position 5 lies inside the first value, so the search passes the first key and finds the next
  // at 11; the cut starts at 14.
  EXPECT_EQ(text_between("<k>v1</k> <k>v2</k>", "<k>", "</k>", 5), "v2");
  EXPECT_EQ(text_between("<k>open", "<k>", "</k>"), "");  // no end: empty
  // No key: counted as found at position 0, so the cut starts at character 3.
  EXPECT_EQ(text_between("abcdefgh</k>", "<k>", "</k>"), "cdefgh");
  EXPECT_EQ(text_key_value("?a=1&t=x&b", "t="), "x");
  EXPECT_EQ(text_key_value("?a=1&t=end", "t="), "end");  // to the end without "&"
  EXPECT_EQ(text_key_value("?a=1&b=2", "t="), "a=1");    // no key: the first pair
}

TEST(Text, IntegerConversion) {
  struct TCase {
    const char* text;
    std::int32_t value;
  };
  // Hexadecimal may fill all 32 bits and wraps into the sign, so $FFFFFFFF is -1, while decimal
  // stops at the signed limits.
  for (const TCase& c :
       {TCase{"0", 0}, TCase{"8080", 8080}, TCase{"   42", 42}, TCase{"+7", 7}, TCase{"-12", -12},
        TCase{"$1F", 31}, TCase{"x10", 16}, TCase{"X10", 16}, TCase{"0x1f", 31}, TCase{"-$10", -16},
        TCase{"2147483647", 2147483647}, TCase{"-2147483648", -2147483647 - 1},
        TCase{"$FFFFFFFF", -1}, TCase{"007", 7}})
    EXPECT_EQ(text_to_int(c.text), c.value) << c.text;
}

TEST(Text, IntegerConversionFailuresNameTheText) {
  // Blanks are skipped only in front, a tab is not a blank here, and "0X" is refused although "0x"
  // and "X" are accepted.
  for (const char* text : {"", "   ", "12a", "12 ", "-", "$", "0x", "0X10", "2147483648",
                           "-2147483649", "$100000000", "1.5", "\t3"}) {
    EXPECT_EQ(test::failure_of<TConvertFailure>([&] { text_to_int(text); }).what(),
              "'" + std::string(text) + "' is not a valid integer value");
    EXPECT_EQ(text_to_int_or(text, 99), 99) << text;
  }
}

}  // namespace
}  // namespace clipwell
