// The screenshot payload's one-pass reader: it answers only for a JSON object of strings, the
// form the page sends, and then with exactly the values a JSON tree holds; every other text is
// left to the tree, which names what is wrong.
#include "main/args.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <array>
#include <optional>
#include <string>
#include <vector>

#include "shell/app.hpp"

namespace kestrova::args {
namespace {

// The order of KEYS fixes the order of the values returned: index 0 is sessionId, 1 imageBase64
// and 2 imageMime, whatever order the members take in the text. The check against the tree below
// pairs KEYS[i] with (*got)[i] by that order.
constexpr std::array<std::string_view, 3> KEYS = {"sessionId", "imageBase64", "imageMime"};
using Values = std::optional<std::vector<std::string>>;

// The text goes through shell::Payload before string_members reads it. The second test reads a
// string directly by contrast. An empty optional means the reader declined and the text is left to
// the tree.
Values read(const std::string& text) { return string_members(shell::Payload(text).text(), KEYS); }

// Other keys may repeat, as "x" does, but any of the three wanted keys given twice, a non-string
// member anywhere, or anything after the closing brace makes the reader decline.
TEST(PayloadReader, ReadsTheFlatObjectOfStringsAndNothingElse) {
  const std::vector<std::string> page = {"s-1", "iVBORw0KGgo=", "image/png"};
  struct Case {
    const char* name;
    std::string text;
    // Either the three values in KEYS order, or std::nullopt where the reader must decline.
    Values want;
  };
  const Case cases[] = {
      {"the page's form", R"({"sessionId":"s-1","imageBase64":"iVBORw0KGgo=","imageMime":"image/png"})", page},
      {"another member order", R"({"imageMime":"image/png","sessionId":"s-1","imageBase64":"iVBORw0KGgo="})", page},
      {"white space between the tokens", " {\t\"sessionId\" : \"s-1\" ,\n\"imageBase64\":\"iVBORw0KGgo=\",\r\"imageMime\":\"image/png\"} \n",
       page},
      {"other string members", R"({"x":"1","sessionId":"s-1","imageBase64":"iVBORw0KGgo=","imageMime":"image/png","x":"2"})",
       page},
      {"escapes in keys and values", R"({"session\u0049d":"s\u002d1","imageBase64":"iVBORw0KGgo\u003d","imageMime":"image\/png"})",
       page},
      {"an escaped NUL and characters beyond ASCII",
       R"({"sessionId":"a\u0000b","imageBase64":"","imageMime":"图\ud83d\udc0e"})",
       std::vector<std::string>{std::string("a\0b", 3), "", "图\xF0\x9F\x90\x8E"}},
      {"empty strings", R"({"sessionId":"","imageBase64":"","imageMime":""})", std::vector<std::string>{"", "", ""}},
      // Left to the tree.
      {"a key missing", R"({"sessionId":"s-1","imageBase64":"iVBORw0KGgo="})", std::nullopt},
      {"a key given twice", R"({"sessionId":"s-1","sessionId":"s-2","imageBase64":"","imageMime":""})", std::nullopt},
      {"a value that is not a string", R"({"sessionId":1,"imageBase64":"","imageMime":""})", std::nullopt},
      {"another member that is not a string", R"({"n":null,"sessionId":"","imageBase64":"","imageMime":""})", std::nullopt},
      {"a nested member", R"({"o":{"sessionId":"x"},"sessionId":"","imageBase64":"","imageMime":""})", std::nullopt},
      {"an array", R"(["","",""])", std::nullopt},
      {"a string", R"("sessionId")", std::nullopt},
      {"an empty text", "", std::nullopt},
      {"text after the object", R"({"sessionId":"","imageBase64":"","imageMime":""} x)", std::nullopt},
      {"a second object", R"({"sessionId":"","imageBase64":"","imageMime":""}{})", std::nullopt},
      {"a closing brace too many", R"({"sessionId":"","imageBase64":"","imageMime":""}})", std::nullopt},
      {"a comma too many", R"({"sessionId":"","imageBase64":"","imageMime":"",})", std::nullopt},
      {"a colon missing", R"({"sessionId" "","imageBase64":"","imageMime":""})", std::nullopt},
      {"an unclosed string", R"({"sessionId":"","imageBase64":"","imageMime":")", std::nullopt},
      {"a raw control character", "{\"sessionId\":\"\x01\",\"imageBase64\":\"\",\"imageMime\":\"\"}", std::nullopt},
      {"a byte that is not UTF-8", "{\"sessionId\":\"\xff\",\"imageBase64\":\"\",\"imageMime\":\"\"}", std::nullopt},
      {"a lone surrogate", R"({"sessionId":"\ud800","imageBase64":"","imageMime":""})", std::nullopt},
      {"a bad escape", R"({"sessionId":"\x","imageBase64":"","imageMime":""})", std::nullopt},
      {"a byte-order mark", "\xef\xbb\xbf{\"sessionId\":\"\",\"imageBase64\":\"\",\"imageMime\":\"\"}", std::nullopt},
  };
  // SCOPED_TRACE labels any failure with the case name, since one loop runs every case.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Values got = read(c.text);
    EXPECT_EQ(got, c.want);
    // Whatever it reads, a JSON tree reads the same.
    if (got) {
      // The text is parsed only when the reader answered; a declined text may not be JSON at all,
      // and nlohmann::json::parse throws on invalid input.
      const auto tree = nlohmann::json::parse(c.text);
      for (std::size_t i = 0; i < KEYS.size(); ++i) EXPECT_EQ(tree.at(std::string(KEYS[i])), (*got)[i]);
    }
  }
}

// Covers a value of over thirteen million bytes read through the same path as the short cases.
TEST(PayloadReader, ALongImageAndATextWithoutSpareCapacity) {
  const std::string image(13'981'016, 'A');
  const std::string text = R"({"sessionId":"s","imageBase64":")" + image + R"(","imageMime":"image/png"})";
  const Values padded = read(text);
  ASSERT_TRUE(padded);
  EXPECT_EQ((*padded)[1], image);
  // A text with no spare bytes after it is copied first, and read the same.
  std::string tight = text;
  // shrink_to_fit is only a request, so the next assertion confirms fewer than 64 spare bytes
  // remain; if the request is ignored, the test stops there.
  tight.shrink_to_fit();
  ASSERT_LT(tight.capacity() - tight.size(), 64u);
  // This calls string_members directly on the tight string, with no Payload, and the whole result,
  // all three values, must equal the padded read.
  EXPECT_EQ(string_members(tight, KEYS), padded);
}

}  // namespace
}  // namespace kestrova::args
