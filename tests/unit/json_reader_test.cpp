// The bounded JSON reader: within the bound it accepts and refuses exactly what nlohmann's
// reader does, with the same messages; past it, it refuses at the first bracket too deep.
#include "core/json_reader.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <random>
#include <string>
#include <vector>

namespace kestrova::json_reader {
namespace {

using Json = nlohmann::json;

// nlohmann's verdict: empty when it accepts, else its message.
std::string reader_message(const std::string& text) {
  // Json::parse throws on any text it refuses. Catching std::exception turns the refusal into its
  // what() text, so accepted and refused texts both come back as plain strings that can be
  // compared with check_message.
  try {
    const Json tree = Json::parse(text);
    (void)tree;
    return "";
  } catch (const std::exception& e) {
    return e.what();
  }
}

// Puts check's result in the same shape as reader_message: empty on acceptance, the error text
// otherwise. One EXPECT_EQ then compares both the verdict and the message.
std::string check_message(const std::string& text) {
  auto checked = check(text);
  return checked ? "" : checked.error();
}

// Puts depth brackets on each side of inner; nested(3) is "[[[1]]]", three levels deep.
std::string nested(std::size_t depth, std::string_view inner = "1") {
  return std::string(depth, '[') + std::string(inner) + std::string(depth, ']');
}

// `depth` objects, each the one member of the one around it.
std::string objects(int depth) {
  // objects(2) builds {"k":{"k":1}}, two levels, so it can be combined with arrays to reach an
  // exact depth.
  std::string text;
  for (int i = 0; i < depth; ++i) text += "{\"k\":";
  return text + "1" + std::string(static_cast<std::size_t>(depth), '}');
}

TEST(JsonReader, TellsValidAndMalformedTextsAsTheReaderDoes) {
  const std::vector<std::string> texts = {
      // Accepted.
      R"({"sessionId":"s-1","imageBase64":"iVBORw0KGgo=","imageMime":"image/png"})",
      " {\t\"a\" : [1, -2.5, 0, true, false, null, {}, []] ,\n\"b\":\"\"} \r\n",
      "\"\\\"\\\\\\/\\b\\f\\n\\r\\t\\u00e9\\ud83d\\ude00\"",
      "\"caf\xC3\xA9 \xE4\xB8\xAD \xF0\x9F\x98\x80 \xEF\xBF\xBF\"",
      "1e5", "-0.5E-3", "123456789012345678901234567890", "\xEF\xBB\xBF{}", "[\"\\u0000\"]",
      std::string(300, '9'), "\"" + std::string(100000, 'A') + "\"",
      // Refused.
      "", " ", "{", "[1,]", "{\"a\":1,}", "{\"a\" 1}", "{1:2}", "[1 2]", "01", "1.", ".5", "-", "+1", "1e", "1e400",
      "-1e400", std::string(400, '9'), "tru", "nul", "falsey", "[1]]", "{}{}", "\"open", "\"tab\there\"", "\"\\x\"",
      "\"\\u12\"", "\"\\ud83d\"", "\"\\ud83d\\u0041\"", "\"\\ude00\"", "\"\xC0\xAF\"", "\"\xED\xA0\x80\"",
      "\"\xF4\x90\x80\x80\"", "\"\xE4\xB8\"", "\"\x80\"", "\"\xFF\"", std::string("[\0]", 3), "[1]\x01", "/* */ 1",
      "\"" + std::string(100000, 'A') + "\xC3\"",
  };
  for (const auto& text : texts) {
    // Only the first 60 bytes go into the trace, since some texts run to 100000 bytes.
    SCOPED_TRACE(text.substr(0, 60));
    EXPECT_EQ(check_message(text), reader_message(text));
  }
}

// A stream of small texts cut and changed at random, each judged by both.
TEST(JsonReader, AgreesWithTheReaderOnMutatedTexts) {
  const std::vector<std::string> seeds = {
      R"({"a":[1,2,{"b":"c\u00e9"}],"d":-1.5e3,"e":null,"f":true,"g":"\ud83d\ude00"})",
      "[\"\xE4\xB8\xAD\\n\",0,-0.25,{\"k\":[[[]]]},false]",
  };
  // Structural characters, escape letters, digits, white space and bytes above 0x7F, so the
  // mutations reach number, string, escape and UTF-8 errors alike.
  const std::string alphabet = "{}[]\",:\\u0123456789abcdefEnlrstu-+. \t\n\x80\xBF\xC3\xE4\xED\xF0\xF4\xFF";
  // A fixed seed makes every run judge the same 20000 texts, so a disagreement reproduces.
  std::mt19937 random(20250125);
  for (int round = 0; round < 20000; ++round) {
    std::string text = seeds[static_cast<std::size_t>(round) % seeds.size()];
    const int changes = 1 + static_cast<int>(random() % 4);
    // The empty check keeps random() % text.size() from dividing by zero once erasures have
    // emptied the text.
    for (int i = 0; i < changes && !text.empty(); ++i) {
      const std::size_t at = random() % text.size();
      const char c = alphabet[random() % alphabet.size()];
      switch (random() % 3) {
        case 0: text[at] = c; break;
        case 1: text.insert(at, 1, c); break;
        default: text.erase(at, 1); break;
      }
    }
    SCOPED_TRACE(text);
    // ASSERT stops at the first disagreement rather than reporting thousands of them.
    ASSERT_EQ(check_message(text), reader_message(text));
  }
}

TEST(JsonReader, RefusesNestingPastTheBoundAtItsFirstBracket) {
  // MAX_DEPTH is 64 here: one bracket past it sits at column 65, the column the message names.
  const std::string past = "[json.exception.parse_error.101] parse error at line 1, column 65: syntax error while parsing "
                           "value - nested deeper than 64 levels";
  struct Case {
    const char* name;
    std::string text;
    std::string want;  // empty: accepted
  };
  const Case cases[] = {
      {"at the bound", nested(MAX_DEPTH), ""},
      {"objects and arrays at the bound", std::string(32, '[') + objects(32) + std::string(32, ']'), ""},
      {"one past the bound", nested(MAX_DEPTH + 1), past},
      {"sixteen mebibytes of brackets", std::string(16u << 20, '['), past},
      {"brackets of a string count for nothing", "[\"" + std::string(1000, '[') + "\\\"[\"]", ""},
      {"on a later line", "\n\n" + std::string(MAX_DEPTH + 1, '['),
       "[json.exception.parse_error.101] parse error at line 3, column 65: syntax error while parsing value - "
       "nested deeper than 64 levels"},
      {"an error before the bracket is the reader's own", "[1 2" + std::string(1000, '['),
       reader_message("[1 2")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(check_message(c.text), c.want);
    // Stays empty when parse returns, matching the empty want of an accepted case.
    std::string parsed;
    try {
      const Json tree = parse(c.text);
      (void)tree;
    } catch (const Json::parse_error& e) {
      parsed = e.what();
    }
    EXPECT_EQ(parsed, c.want);
  }
}

TEST(JsonReader, KeepsTheCallersCallbackAndTellsTheByteOfTheRefusal) {
  int keys = 0;
  // Counts key events. The object below has keys a, b and c, so keys ends at 3. Returning true
  // keeps every value in the tree.
  const auto counting = [&keys](int, Json::parse_event_t event, Json&) {
    keys += event == Json::parse_event_t::key ? 1 : 0;
    return true;
  };
  EXPECT_EQ(parse(R"({"a":{"b":1},"c":2})", counting).at("a").at("b"), 1);
  EXPECT_EQ(keys, 3);
  try {
    (void)parse("{\"a\":" + nested(MAX_DEPTH), counting);
    // Reached only if parse accepts the too-deep text.
    FAIL() << "accepted";
  } catch (const Json::parse_error& e) {
    EXPECT_EQ(e.byte, 5u + MAX_DEPTH);
  }
}

}  // namespace
}  // namespace kestrova::json_reader
