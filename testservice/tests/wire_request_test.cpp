// Reading the function path and the RPC body from raw request pieces.
#include "testservice/functions/item_answer.h"
#include "testservice/mime_base64.h"
#include "testservice/wire_request.h"
#include "testservice/wire_rules.h"

#include <gtest/gtest.h>

using namespace testservice;

TEST(MimeBase64, LongTextBreaksLinesAndDecodesBackIgnoringThem) {
  std::string text(58, 'x');  // 58 bytes make 80 characters: one CR LF inside
  std::string encoded = base64_encode(text, true);
  // 58 bytes round up to 20 groups of four, which is 80 characters. The break comes after the
  // first 76, so CR LF starts at index 76 and there is no second one.
  ASSERT_EQ(encoded.find("\r\n"), 76u);
  EXPECT_EQ(encoded.find("\r\n", 77), std::string::npos);
  // 58 bytes are 19 groups of three plus one byte, so the last group ends in two padding
  // characters.
  EXPECT_EQ(encoded.substr(encoded.size() - 4), "eA==");
  EXPECT_EQ(base64_decode(encoded), text);
  // 57 bytes make exactly 76 characters, which fit on one line, so no break is written.
  EXPECT_EQ(base64_encode(std::string(57, 'x'), true).find('\r'), std::string::npos);
}

TEST(MimeBase64, RejectsWhatIsNotBase64) {
  // Refused: a length that is not a multiple of four, padding inside or before data, nothing but
  // padding, a space, and a character outside the alphabet.
  for (const char* bad : {"abc", "a=bc", "ab=c", "====", "ab c", "a-bc", "ab==cdef"})
    EXPECT_FALSE(base64_decode(bad).has_value()) << bad;
  // Empty input decodes to an empty string instead of failing.
  EXPECT_EQ(base64_decode(""), "");
  EXPECT_EQ(base64_decode("+/8="), std::string("\xfb\xff", 2));
}

TEST(FunctionPath, SplitsOnlyTheFirstTwoSegments) {
  // Arguments that hold "/", "+" and "=" and a long one with percent-encoded CR LF.
  std::string slashy = "\xff\xef/\xfe";  // encodes to "/+8v/g=="
  std::string long_arg(60, 'y');
  std::string enc_long = base64_encode(long_arg, true);
  std::string wire_long;
  // CR and LF are percent-encoded, as the client writes them in a path.
  for (char c : enc_long) wire_long += c == '\r' ? "%0D" : c == '\n' ? "%0A" : std::string(1, c);
  std::string rest = "tok/getFileInfo/" + base64_encode(slashy) + "," + wire_long + ",";

  FunctionPath fp;
  ASSERT_EQ(parse_function_path(rest, fp), PathParse::Ok);
  EXPECT_EQ(fp.token, "tok");
  EXPECT_EQ(fp.function, "getFileInfo");
  // The trailing comma closes a last, empty argument, hence three arguments.
  ASSERT_EQ(fp.arguments.size(), 3u);
  EXPECT_EQ(fp.arguments[0], slashy);
  EXPECT_EQ(fp.arguments[1], long_arg);
  EXPECT_EQ(fp.arguments[2], "");
}

TEST(FunctionPath, Cases) {
  struct Case {
    const char* rest;
    PathParse result;
    std::vector<std::string> args;
  } cases[] = {
      {"abc/getFileInfo/MTIz,", PathParse::Ok, {"123", ""}},  // the documented example
      {"abc/getMyInfo/", PathParse::Ok, {}},
      {"*/getApplianceInfo/YWxs", PathParse::Ok, {"all"}},
      {"abc/getMyInfo", PathParse::Malformed, {}},
      {"abc//MTIz", PathParse::Malformed, {}},
      {"abc/getFileInfo/MTI", PathParse::Malformed, {}},
      {"abc/getFileInfo/MT%zz", PathParse::Malformed, {}},
      {"rpc.php", PathParse::NotFunctionPath, {}},
  };
  for (const auto& c : cases) {
    FunctionPath fp;
    EXPECT_EQ(parse_function_path(c.rest, fp), c.result) << c.rest;
    // For every other result only the outcome is compared; the arguments are not checked.
    if (c.result == PathParse::Ok) {
      EXPECT_EQ(fp.arguments, c.args) << c.rest;
    }
  }
}

TEST(FormBody, DecodesFieldsInOrder) {
  auto fields = parse_form_body(
      "token=*&function=getToken&us_login=a+b%40c&us_pwd=p%26w%3Dd%2B&empty=&bare");
  ASSERT_TRUE(fields.has_value());
  ASSERT_EQ(fields->size(), 6u);
  EXPECT_EQ(form_field(*fields, "us_login"), "a b@c");
  EXPECT_EQ(form_field(*fields, "us_pwd"), "p&w=d+");
  EXPECT_EQ((*fields)[4], (std::pair<std::string, std::string>{"empty", ""}));
  EXPECT_EQ((*fields)[5].first, "bare");
  // An escape cut short after one hex digit makes the whole body fail.
  EXPECT_FALSE(parse_form_body("a=%4").has_value());
}

TEST(FieldList, NamesTheListAndItsFields) {
  auto list = parse_field_list("filelist|fi_id|fi_name|locker");
  EXPECT_EQ(list.list_name, "filelist");
  EXPECT_EQ(list.fields, (std::vector<std::string>{"fi_id", "fi_name", "locker"}));
  // Text with no "|" yields no list name.
  EXPECT_TRUE(parse_field_list("1000").list_name.empty());
}

TEST(ExactRange, OnlyTheClientsForm) {
  EXPECT_EQ(parse_exact_range("bytes=0-0")->last, 0u);
  EXPECT_EQ(parse_exact_range("bytes=10-19")->first, 10u);
  // Refused: last before first, an open or suffix end, a leading zero, a space, several ranges,
  // another unit, and a last byte of 2^64, which overflows 64 bits.
  for (const char* bad : {"bytes=5-4", "bytes=0-", "bytes=-5", "bytes=01-5", "bytes= 0-5",
                          "bytes=0-5,7-9", "items=0-5", "bytes=0-18446744073709551616"})
    EXPECT_FALSE(parse_exact_range(bad).has_value()) << bad;
}
