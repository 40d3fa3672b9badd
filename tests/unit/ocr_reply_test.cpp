// The recognition preview written as a stream against the JSON tree the reply was once built
// as: the same bytes for an empty preview, every kind of raw text, the ends of the amount and
// revision ranges, and every confidence a float can carry.
#include "app/ocr/recognition.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "core/zodiac.hpp"

#include <charconv>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <random>
#include <string>
#include <vector>

namespace kestrova::ocr {
namespace {

// The reply as a tree: the confidence is the float's shortest text read back as a double.
std::string tree_form(const OcrRunResult& result) {
  nlohmann::ordered_json items = nlohmann::ordered_json::array();
  for (const OcrItem& item : result.items) {
    nlohmann::ordered_json entry;
    entry["number"] = item.number;
    entry["amount"] = item.amount.to_string();
    if (std::isfinite(item.confidence)) {
      char text[32];
      *std::to_chars(text, text + sizeof text - 1, item.confidence).ptr = '\0';
      entry["confidence"] = std::strtod(text, nullptr);
    } else {
      entry["confidence"] = nullptr;
    }
    entry["raw"] = item.raw;
    items.push_back(std::move(entry));
  }
  nlohmann::ordered_json unread = nlohmann::ordered_json::array();
  for (const OcrUnread& line : result.unread) unread.push_back({{"line", line.line}, {"text", line.text}});
  nlohmann::ordered_json reply;
  reply["items"] = std::move(items);
  reply["unread"] = std::move(unread);
  reply["requestId"] = result.request_id;
  reply["baseRevision"] = result.base_revision;
  return reply.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

money::Amount amount(std::int64_t cents) { return *money::Amount::from_cents(cents); }

OcrRunResult preview(std::vector<OcrItem> items, std::uint64_t revision = 3, std::vector<OcrUnread> unread = {}) {
  return OcrRunResult{std::move(items), "6f1c2b9e-4d1a-4c3e-9a7b-2f0e8d5c1a3b", revision, std::move(unread)};
}

TEST(OcrPreviewReply, IsTheTreeFormForEveryKindOfItem) {
  struct Case {
    const char* name;
    OcrRunResult result;
  };
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const float inf = std::numeric_limits<float>::infinity();
  const Case cases[] = {
      {"no items", preview({}, 0)},
      {"the largest revision", preview({}, std::numeric_limits<std::uint64_t>::max())},
      {"a plain item", preview({{12, amount(5000), 0.9F, "12 50"}})},
      {"amounts at both ends", preview({{1, amount(0), 1.0F, "1 0"}, {49, amount(9'999'999'999), 0.0F, "49 99999999.99"}})},
      {"confidences not finite", preview({{7, amount(700), nan, "7 7"}, {8, amount(800), inf, "8 8"}, {9, amount(900), -inf, ""}})},
      {"unicode raw", preview({{1, amount(1000), 0.9F, "鼠、牛各10"}, {2, amount(1000), 0.9F, "🐎 02 ¥10元"}})},
      {"merged lines", preview({{3, amount(1000), 0.9F, "01 02 03\n04 05\n06各10"}})},
      {"escapes", preview({{4, amount(1000), 0.84999996F, "\"quoted\" \\ / \b\f\r\t"}})},
      {"control characters", preview({{5, amount(1000), 0.79999995F, std::string("a\x00\x01\x1f\x7f", 5)}})},
      {"ill-formed raw", preview({{6, amount(1000), 0.85F, "a\xff" "b\xe4\xb8" "c\xed\xa0\x80"}})},
      {"a cut raw", preview({{7, amount(1000), 0.9F, std::string(512, '1') + "…"}})},
      {"amounts shared and changing",
       preview({{1, amount(1000), 0.9F, "01 02各10"}, {2, amount(1000), 0.9F, "01 02各10"}, {3, amount(2000), 0.9F, "3 20"},
                {4, amount(1000), 0.9F, "4 10"}, {5, amount(1), 0.9F, "5 0.01"}, {6, amount(100), 0.9F, "6 1"}})},
      {"confidences that change from item to item",
       preview({{1, amount(100), 0.9F, "1 1"}, {2, amount(200), 0.9F, "2 2"}, {3, amount(300), 0.85F, "3 3"},
                {4, amount(400), 0.9F, "4 4"}, {5, amount(500), nan, "5 5"}, {6, amount(600), nan, "6 6"},
                {7, amount(700), 0.0F, "7 7"}, {8, amount(800), -0.0F, "8 8"}, {9, amount(900), 0.0F, "9 9"},
                {10, amount(1000), 0.9F, "10 10"}})},
      {"unread lines", preview({{12, amount(5000), 0.9F, "12 50"}}, 3,
                               {{2, "26号"}, {3, "🐲 \"20\"\t"}, {4, std::string("a\x00\xff", 3)}})},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(write_ocr_run_result(c.result), tree_form(c.result));
  }
}

TEST(OcrPreviewReply, WritesEveryConfidenceAsTheTreeDoes) {
  // The parsers' steps of 0.05, 0.03 and 0.1 from 1 and 0.95, the edges of the tree's fixed and
  // exponent forms, and a spread of floats over the whole range.
  std::vector<float> confidences = {0.0F, -0.0F, 1.0F, 1e-4F, 1e-5F, 9.9999e-5F, 1e15F, 1e16F, 1e-38F, 1e-45F,
                                    std::numeric_limits<float>::max(), std::numeric_limits<float>::min()};
  for (const float start : {1.0F, 0.95F, 0.9F}) {
    for (float penalty = 0.0F; penalty <= 0.2F; penalty += 0.05F) {
      for (const float step : {0.0F, 0.05F, 0.1F, 0.03F, 0.15F, 0.08F, 0.13F, 0.18F, 0.2F}) {
        confidences.push_back(start - step - penalty);
      }
    }
  }
  for (int k = 0; k <= 1000; ++k) confidences.push_back(static_cast<float>(k) / 1000.0F);
  std::mt19937 random(18);
  std::uniform_int_distribution<std::uint32_t> bits(0, 0x7f7fffff);  // every finite positive float
  for (int i = 0; i < 20000; ++i) {
    const std::uint32_t b = bits(random);
    float f;
    std::memcpy(&f, &b, sizeof f);
    confidences.push_back(f);
  }
  for (const float confidence : confidences) {
    const OcrRunResult result = preview({{1, amount(100), confidence, "1 1"}});
    ASSERT_EQ(write_ocr_run_result(result), tree_form(result)) << "confidence " << confidence;
  }
}


// cmd_run_ocr writes its reply straight from the reading; it must be the reply of the items the
// same text reads into, for every engine confidence and for groups whose raw texts are long, cut,
// escaped or ill-formed, whose amounts repeat or change, and whose bets a later line replaced.
TEST(OcrPreviewReply, FromTheReadingIsTheReplyOfItsItems) {
  const auto mapping = zodiac::generate_by_rule(zodiac::Zodiac::Horse);
  std::string long_run;
  for (int n = 1; n <= 49; ++n) long_run += std::to_string(n) + ' ';
  long_run += "各10";
  const std::string texts[] = {
      "",
      "12 50\n13 20",
      "12 50\n13 50\n鼠各5\n01 02各10元 12 50",
      long_run + "\n" + long_run + "\n马10 羊20 12 50",
      "鼠牛虎兔龙蛇马羊猴鸡狗猪各10\n鼠、牛各10\n马10 羊20",
      "01 02 03\n04 05\n06各10\n12 50\n改成 12 60\n13 20 作废",
      "\"张三\"：12 50\t\n老板\\娘 鼠10\x01\n01 02\xff各10",
      "01 02各10 04 05各20\n1~5各10\n12号50元 13号20元",
      "12号50\n26号\r\n🐲20\n谢谢",
  };
  const float nan = std::numeric_limits<float>::quiet_NaN();
  for (const std::string& text : texts) {
    for (const float engine : {0.9F, 1.0F, 0.5F, 0.0F, nan}) {
      SCOPED_TRACE(testing::Message() << text << " at " << engine);
      const OcrRunResult items = preview(preview_items(text, mapping.mapping(), engine), 7,
                                         unread_lines(text, read_ticket_text(text, mapping.mapping())));
      const OcrPreview read{read_preview(text, mapping.mapping(), engine), items.request_id, items.base_revision};
      EXPECT_EQ(write_ocr_run_result(read), tree_form(items));
    }
  }
}

// The lines the reader could not read are the answer's own, numbered from 1 as it parts them,
// each as received: with a coordinate prefix, full-width characters and emoji.
TEST(OcrPreviewReply, ListsTheLinesThatLookLikeABetAndGaveNone) {
  const auto mapping = zodiac::generate_by_rule(zodiac::Zodiac::Horse);
  const std::string text = "12,30,220,18,0,26号\r\n１２号５０\n\n🐲20\n电话 13800138000";
  const PreviewReading read = read_preview(text, mapping.mapping(), 0.9F);
  EXPECT_EQ(read.unread, (std::vector<OcrUnread>{{1, "12,30,220,18,0,26号"}, {4, "🐲20"}}));
  const OcrPreview reply{read, "r-1", 2};
  const nlohmann::json written = nlohmann::json::parse(write_ocr_run_result(reply));
  EXPECT_EQ(written["items"].size(), 1U);
  EXPECT_EQ(written["unread"], nlohmann::json::parse(R"([{"line":1,"text":"12,30,220,18,0,26号"},{"line":4,"text":"🐲20"}])"));
}

}  // namespace
}  // namespace kestrova::ocr
