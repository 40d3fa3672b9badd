// Reading draw-source replies: which record is chosen from a body, and the open-code rules of
// both forms with their exact error texts.
#include "infra/lottery/parser.hpp"

#include <gtest/gtest.h>

#include <string>

namespace kestrova::lottery {
namespace {

using Json = nlohmann::json;

// Only openCode varies; expect and openTime are fixed valid texts, so every failure below comes
// from the open code.
std::string record(std::string_view open_code) {
  return Json{{"expect", "2026110"}, {"openTime", "2026-04-20 21:30:30"}, {"openCode", open_code}}.dump();
}

TEST(DrawRecordPick, ChoosesTheFirstUsableRecord) {
  struct Case {
    std::string name;
    std::string body;
    std::string want;  // the chosen record's "expect", or "none"
  };
  // A top-level array is searched element by element. An object with a data array is searched only
  // inside that array, even when the array is empty. A data member that is not an array leaves the
  // top-level object as the candidate. A record needs all three members as strings that are not
  // blank after trimming, and trimming here includes the ideographic space U+3000.
  const Case cases[] = {
      {"array: the first element lacks openCode",
       R"([{"expect":"a","openTime":"t"},{"expect":"b","openTime":"t","openCode":"c"}])", "b"},
      {"array with no usable element", R"([{"expect":"a"},1,"x"])", "none"},
      {"data array, the object itself is never used",
       R"({"data":[],"expect":"top","openTime":"t","openCode":"c"})", "none"},
      {"data array with a usable element", R"({"data":[{"expect":""},{"expect":"d","openTime":"t","openCode":"c"}]})",
       "d"},
      {"data that is an object: the top level is tested",
       R"({"data":{"x":1},"expect":"top","openTime":"t","openCode":"c"})", "top"},
      {"a usable object", R"({"expect":"o","openTime":"t","openCode":"c"})", "o"},
      {"a blank openTime", R"({"expect":"o","openTime":"   ","openCode":"c"})", "none"},
      {"an ideographic-space expect", R"({"expect":"\u3000","openTime":"t","openCode":"c"})", "none"},
      {"a member that is no string", R"({"expect":2026,"openTime":"t","openCode":"c"})", "none"},
      {"a string body", R"("2026110")", "none"},
      {"a number body", "42", "none"},
      {"null", "null", "none"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Json body = Json::parse(c.body);
    const Json* picked = pick_draw_record(body);
    // Reads expect from the chosen record, so each case shows which record was picked.
    EXPECT_EQ(picked == nullptr ? std::string("none") : (*picked)["expect"].get<std::string>(), c.want);
  }
}

TEST(DrawRecordParse, OpenCodesOfBothForms) {
  struct Case {
    std::string open_code;
    std::string want;  // "special <n> code <open_code>" or the error text
  };
  // Both forms hold six numbers and then a special: "a,b,c,d,e,f+s", or seven comma-separated
  // numbers. Each number is trimmed and may carry leading zeros or a plus sign. The code comes
  // back with only its outer white space removed. In the seven-comma form an out-of-range or
  // non-ASCII number is a format error, while in the plus form a bad special gets its own message
  // with the trimmed text, as `ab` for "+ ab ".
  const Case cases[] = {
      {"04,05,06,11,21,27+16", "special 16 code 04,05,06,11,21,27+16"},
      {"01,02,03,04,05,06+07", "special 7 code 01,02,03,04,05,06+07"},
      {" 1, 2 ,3,4,5,6, 49 ", "special 49 code 1, 2 ,3,4,5,6, 49"},
      {"1,2,3,4,5,6,007", "special 7 code 1,2,3,4,5,6,007"},
      {"+1,+2,+3,+4,+5,+6,+7", "special 7 code +1,+2,+3,+4,+5,+6,+7"},
      {"1,2,3,4,5,6+7+8", "openCode `1,2,3,4,5,6+7+8` must be old `6+1` or new 7-comma format"},
      {"1,2,3,4,5+6", "openCode `1,2,3,4,5+6` must be old `6+1` or new 7-comma format"},
      {"1,2,3,4,5,6,7,8", "openCode `1,2,3,4,5,6,7,8` must be old `6+1` or new 7-comma format"},
      {"1,,3,4,5,6,7", "openCode `1,,3,4,5,6,7` must be old `6+1` or new 7-comma format"},
      {"1,2,3,4,5,6+", "openCode `1,2,3,4,5,6+` must be old `6+1` or new 7-comma format"},
      {"1,2,3,4,5,6,0", "openCode `1,2,3,4,5,6,0` must be old `6+1` or new 7-comma format"},
      {"1,2,3,4,5,6,50", "openCode `1,2,3,4,5,6,50` must be old `6+1` or new 7-comma format"},
      {"1,2,3,4,5,6,256", "openCode `1,2,3,4,5,6,256` must be old `6+1` or new 7-comma format"},
      {"1,2,-3,4,5,6,7", "openCode `1,2,-3,4,5,6,7` must be old `6+1` or new 7-comma format"},
      {"1,2,３,4,5,6,7", "openCode `1,2,３,4,5,6,7` must be old `6+1` or new 7-comma format"},
      {"1,2,3,4,5,6+50", "special number `50` not a valid u8 in 1..=49"},
      {"1,2,3,4,5,6+ ab ", "special number `ab` not a valid u8 in 1..=49"},
      {"1,2,3,4,5,6+-3", "special number `-3` not a valid u8 in 1..=49"},
      {"1,2,3,4,5,6+300", "special number `300` not a valid u8 in 1..=49"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.open_code);
    // "source-a" is only the label stored in the draw; the open code alone decides the outcome.
    const auto draw = parse_draw_record(Json::parse(record(c.open_code)), "source-a");
    // The special number prints as a plain decimal, so "007" gives 7 while the code keeps "007".
    const std::string got = draw ? "special " + std::to_string(draw->special_number) + " code " + draw->open_code
                                 : draw_parse_error_text(draw.error());
    EXPECT_EQ(got, c.want);
  }
}

TEST(DrawRecordParse, FieldsAreTrimmedAndLabelled) {
  // The tab and U+3000 around openTime and the spaces around expect are all removed.
  const Json body = Json::parse(R"({"expect":" 2026110 ","openTime":"\t2026-04-20 21:30:30\u3000","openCode":"1,2,3,4,5,6,7"})");
  const auto draw = parse_draw_record(body, "api.draws-a.invalid/d49");
  ASSERT_TRUE(draw.has_value());
  // The fields in order: source label, expect, open code, open time, special number.
  EXPECT_EQ(*draw, (FetchedDraw{"api.draws-a.invalid/d49", "2026110", "1,2,3,4,5,6,7", "2026-04-20 21:30:30", 7}));
}

TEST(DrawRecordParse, RecordsThatAreNotDraws) {
  struct Case {
    std::string body;
    std::string want;
  };
  // A missing member, a blank one and a non-string one all get the same message, each naming the
  // field at fault.
  const Case cases[] = {
      {R"([1])", "record is not a JSON object"},
      {R"({"openTime":"t","openCode":"c"})", "missing or empty field `expect`"},
      {R"({"expect":"e","openTime":" ","openCode":"c"})", "missing or empty field `openTime`"},
      {R"({"expect":"e","openTime":"t","openCode":7})", "missing or empty field `openCode`"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body);
    Json value = Json::parse(c.body);
    // [1] is unwrapped to the number 1, so a value that is not an object reaches
    // parse_draw_record.
    if (value.is_array()) value = value[0];
    const auto draw = parse_draw_record(value, "s");
    ASSERT_FALSE(draw.has_value());
    EXPECT_EQ(draw_parse_error_text(draw.error()), c.want);
  }
}

}  // namespace
}  // namespace kestrova::lottery
