// The streaming writer against the JSON tree's own dump: the same bytes for every kind of text
// and nesting the replies use.
#include "core/json_writer.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <string>

namespace kestrova::json {
namespace {

std::string tree_dump(const nlohmann::ordered_json& value) {
  return value.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

TEST(JsonWriter, StringsAreWrittenAsTheTreeWritesThem) {
  const std::string cases[] = {
      "",
      "plain",
      "quote \" backslash \\ solidus /",
      "\b\f\n\r\t",
      std::string("\x00\x01\x1f\x7f", 4),
      "中文 ¥ 🐎",
      "STALE_REVISION: base=1, server=2",
  };
  for (const std::string& text : cases) {
    SCOPED_TRACE(text);
    std::string out;
    append_string(out, text);
    EXPECT_EQ(out, tree_dump(text));
  }
}

TEST(JsonWriter, IllFormedTextGetsReplacementCharacters) {
  // Each ill-formed sequence becomes one U+FFFD; the rest is kept.
  std::string out;
  append_string(out, "a\xff" "b\xe4\xb8" "c");
  EXPECT_EQ(out, "\"a\xEF\xBF\xBD" "b\xEF\xBF\xBD" "c\"");
}

TEST(JsonWriter, AnIllFormedByteIsFoundWhereverAnAsciiRunEnds) {
  // After the first byte beyond ASCII, ASCII runs are checked in steps of eight bytes: an
  // ill-formed sequence just before, at or after the end of a step, and one cut short by the end
  // of the text, are each replaced alone.
  const std::string tails[] = {"\xff", "\xe4\xb8", "\xe4\xb8\xad", "\xed\xa0\x80"};
  for (std::size_t run = 0; run <= 17; ++run) {
    for (const std::string& tail : tails) {
      for (const std::string after : {"", "z", "0123456789abcdef"}) {
        const std::string text = "\xc3\xa9" + std::string(run, 'a') + tail + after;
        SCOPED_TRACE(::testing::Message() << run << " bytes before " << ::testing::PrintToString(tail + after));
        std::string out;
        append_string(out, text);
        EXPECT_EQ(out, tree_dump(text));
      }
    }
  }
}

TEST(JsonWriter, NestingAndScalarsMatchTheTree) {
  std::string out;
  Writer w(out);
  w.begin_object();
  w.member("ok", true).member("n", std::uint64_t{18446744073709551615ULL}).member("neg", std::int64_t{-5});
  w.key("list").begin_array().value(std::uint8_t{1}).begin_object().end_object().begin_array().end_array().null().end_array();
  w.key("empty").begin_object().end_object();
  w.member("text", "x");
  w.literal_member("literal", "y").literal_key("literalList").begin_array().value(true).end_array();
  w.end_object();

  nlohmann::ordered_json tree = nlohmann::ordered_json::object();
  tree["ok"] = true;
  tree["n"] = 18446744073709551615ULL;
  tree["neg"] = -5;
  tree["list"] = nlohmann::ordered_json::array({1, nlohmann::ordered_json::object(), nlohmann::ordered_json::array(), nullptr});
  tree["empty"] = nlohmann::ordered_json::object();
  tree["text"] = "x";
  tree["literal"] = "y";
  tree["literalList"] = nlohmann::ordered_json::array({true});
  EXPECT_EQ(out, tree_dump(tree));
}

}  // namespace
}  // namespace kestrova::json
