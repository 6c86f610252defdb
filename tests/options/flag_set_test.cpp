#include "options/flag_set.h"

#include <gtest/gtest.h>

#include "base/quote.h"
#include "cmd/main/run_driver.h"

namespace imgbatch::options {
namespace {

const char kListing[] =
    "Usage of prog:\n"
    "  -c int\n"
    "    \t开启协程处理任务数量 (default 5)\n"
    "  -dir string\n"
    "    \t图片目录,所有图片都会转换\n"
    "  -ext string\n"
    "    \t转换后的格式 (default \"jpg\")\n"
    "  -file string\n"
    "    \t图片文件的路径\n"
    "  -saveDir string\n"
    "    \t图片转换后保存目录 (default \"./\")\n"
    "  -帮助 string\n"
    "    \t图片批量转换工具,支持单个文件和批量文件夹转换,支持jpg jpeg png gif bmp tiff 互相转换\n";

TEST(ParseInt64, AcceptsBasesSignsAndSeparators) {
  const std::pair<const char*, int64_t> cases[] = {{"010", 8},
                                                   {"0x10", 16},
                                                   {"0b101", 5},
                                                   {"0o17", 15},
                                                   {"1_000", 1000},
                                                   {"+5", 5},
                                                   {"-0", 0},
                                                   {"0", 0},
                                                   {"0x_FF", 255},
                                                   {"0X1f", 31},
                                                   {"0_7", 7},
                                                   {"-3", -3},
                                                   {"9223372036854775807", INT64_MAX},
                                                   {"-9223372036854775808", INT64_MIN}};
  for (const auto& [text, want] : cases) {
    auto got = parseInt64(text);
    ASSERT_TRUE(got.has_value()) << text << ": " << got.error().text;
    EXPECT_EQ(*got, want) << text;
  }
}

TEST(ParseInt64, RefusesWithTheReason) {
  const std::pair<const char*, const char*> cases[] = {
      {"", "parse error"},
      {"08", "parse error"},
      {"0x", "parse error"},
      {"1.5", "parse error"},
      {" 5", "parse error"},
      {"5 ", "parse error"},
      {"+", "parse error"},
      {"-", "parse error"},
      {"_1", "parse error"},
      {"1_", "parse error"},
      {"1__0", "parse error"},
      {"0x_", "parse error"},
      {"0b2", "parse error"},
      {"abc", "parse error"},
      {"9223372036854775808", "value out of range"},
      {"-9223372036854775809", "value out of range"},
      {"18446744073709551615", "value out of range"},
      // Overflow is reported at once, before a later invalid character is seen.
      {"99999999999999999999x", "value out of range"},
      {"x99999999999999999999", "parse error"},
  };
  for (const auto& [text, reason] : cases) {
    auto got = parseInt64(text);
    ASSERT_FALSE(got.has_value()) << text << " gave " << *got;
    EXPECT_EQ(got.error().text, reason) << text;
    EXPECT_EQ(got.error().kind, ErrorKind::Format) << text;
  }
}

enum class Want { Run, Help, Error };

struct ParseCase {
  std::vector<std::string> args;
  Want outcome;
  std::string message;  // the error's text
  std::string file = "", dir = "", ext = "jpg", saveDir = "./";
  int64_t c = 5;
};

TEST(FlagSet, ParseCases) {
  using O = Want;
  const ParseCase cases[] = {
      {{}, O::Run, ""},
      {{"-c", "010"}, O::Run, "", "", "", "jpg", "./", 8},
      {{"--c=-3"}, O::Run, "", "", "", "jpg", "./", -3},
      {{"-ext", "png", "-ext", "gif"}, O::Run, "", "", "", "gif"},
      {{"-file", "-dir", "x", "-ext", "png"}, O::Run, "", "-dir"},
      {{"a.png", "-ext", "png"}, O::Run, ""},
      {{"-", "-ext", "png"}, O::Run, ""},
      {{"--", "-ext", "png"}, O::Run, ""},
      {{"-ext", ""}, O::Run, "", "", "", ""},
      {{"", "-ext", "png"}, O::Run, ""},
      {{"--dir=D:/pics=x"}, O::Run, "", "", "D:/pics=x"},
      {{"-file", "-h"}, O::Run, "", "-h"},
      {{"-帮助", "anything"}, O::Run, ""},
      {{"-h"}, O::Help, ""},
      {{"-help"}, O::Help, ""},
      {{"--help"}, O::Help, ""},
      {{"-help=1"}, O::Help, ""},
      {{"-H"}, O::Error, "flag provided but not defined: -H"},
      {{"-?"}, O::Error, "flag provided but not defined: -?"},
      {{"-File", "x"}, O::Error, "flag provided but not defined: -File"},
      {{"-savedir", "x"}, O::Error, "flag provided but not defined: -savedir"},
      {{"---x"}, O::Error, "bad flag syntax: ---x"},
      {{"-=x"}, O::Error, "bad flag syntax: -=x"},
      {{"--=x"}, O::Error, "bad flag syntax: --=x"},
      {{"-c"}, O::Error, "flag needs an argument: -c"},
      {{"--ext"}, O::Error, "flag needs an argument: -ext"},
      {{"-帮助"}, O::Error, "flag needs an argument: -帮助"},
      {{"-c="}, O::Error, "invalid value \"\" for flag -c: parse error"},
      {{"-c", "08"}, O::Error, "invalid value \"08\" for flag -c: parse error"},
      {{"--c", " 1"}, O::Error, "invalid value \" 1\" for flag -c: parse error"},
      {{"-c=9223372036854775808"},
       O::Error,
       "invalid value \"9223372036854775808\" for flag -c: value out of range"},
      {{"-c", "x\ty\x01"}, O::Error, "invalid value \"x\\ty\\x01\" for flag -c: parse error"},
      {{"-nope", "-h"}, O::Error, "flag provided but not defined: -nope"},
      {{"-c", "2", "-c", "bad", "-c", "3"},
       O::Error,
       "invalid value \"bad\" for flag -c: parse error"},
  };
  for (const ParseCase& tc : cases) {
    std::string label;
    for (const auto& a : tc.args) label += "[" + a + "]";
    FlagSet flags("prog");
    declareOptions(flags);
    const auto r = flags.parse(tc.args);
    switch (tc.outcome) {
      case O::Run:
        ASSERT_TRUE(r.has_value()) << label << ": " << r.error().text;
        EXPECT_EQ(*r, FlagSet::Outcome::Run) << label;
        EXPECT_EQ(flags.stringValue("file"), tc.file) << label;
        EXPECT_EQ(flags.stringValue("dir"), tc.dir) << label;
        EXPECT_EQ(flags.stringValue("ext"), tc.ext) << label;
        EXPECT_EQ(flags.stringValue("saveDir"), tc.saveDir) << label;
        EXPECT_EQ(flags.intValue("c"), tc.c) << label;
        break;
      case O::Help:
        ASSERT_TRUE(r.has_value()) << label << ": " << r.error().text;
        EXPECT_EQ(*r, FlagSet::Outcome::Help) << label;
        break;
      case O::Error:
        ASSERT_FALSE(r.has_value()) << label;
        EXPECT_EQ(r.error().text, tc.message) << label;
        EXPECT_EQ(r.error().kind, ErrorKind::Format) << label;
        break;
    }
  }
}

TEST(FlagSet, ListingShowsDefaultsNotCurrentValues) {
  FlagSet flags("prog");
  declareOptions(flags);
  const auto r = flags.parse({"-ext", "png", "-c", "9", "-nope"});
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().text, "flag provided but not defined: -nope");
  EXPECT_EQ(flags.helpListing(), kListing);
}

TEST(FlagSet, ListingNamesTheInvocationAsTyped) {
  FlagSet flags("C:\\tools\\imgbatch.EXE");
  declareOptions(flags);
  EXPECT_EQ(flags.helpListing().substr(0, 32), "Usage of C:\\tools\\imgbatch.EXE:\n");
}

TEST(Quote, EscapesLikeTheMessagesNeed) {
  const std::pair<std::string, std::string> cases[] = {
      {"", "\"\""},
      {"a\"b\\c", "\"a\\\"b\\\\c\""},
      {"\a\b\f\n\r\t\v", "\"\\a\\b\\f\\n\\r\\t\\v\""},
      {std::string("\x00\x1f\x7f", 3), "\"\\x00\\x1f\\x7f\""},
      {"图片 ok", "\"图片 ok\""},
      {"\xff\xfe", "\"\\xff\\xfe\""},
      {"\xe4\xb8", "\"\\xe4\\xb8\""},                // truncated sequence
      {"\xed\xa0\x80", "\"\\xed\\xa0\\x80\""},       // an encoded surrogate
      {"\xc0\xaf", "\"\\xc0\\xaf\""},                // overlong
      {"\xc2\xa0", "\"\\u00a0\""},                   // no-break space is not printable
      {"\xc2\xad", "\"\\u00ad\""},                   // soft hyphen (format)
      {"\xe2\x80\xa8", "\"\\u2028\""},               // line separator
      {"\xef\xbf\xbd", "\"\xef\xbf\xbd\""},          // U+FFFD itself prints
      {"\xf3\xa0\x80\x81", "\"\\U000e0001\""},       // language tag (format)
      {"\xf0\x9f\x98\x80", "\"\xf0\x9f\x98\x80\""},  // emoji (symbol)
      {"\xf4\x8f\xbf\xbf", "\"\\U0010ffff\""},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(quote(in), want) << want;
}

TEST(Quote, PrintableTableSpotChecks) {
  EXPECT_TRUE(isPrintable(U'a'));
  EXPECT_TRUE(isPrintable(U' '));
  EXPECT_FALSE(isPrintable(U'\u3000'));  // ideographic space
  EXPECT_TRUE(isPrintable(U'帮'));
  EXPECT_TRUE(isPrintable(U'\u0301'));   // combining mark
  EXPECT_FALSE(isPrintable(U'\uE000'));  // private use
  EXPECT_FALSE(isPrintable(U'\u0378'));  // unassigned
  EXPECT_FALSE(isPrintable(0x110000));
}

}  // namespace
}  // namespace imgbatch::options
