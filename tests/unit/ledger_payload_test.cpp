// Operation-log payloads that the recognition and session-file changes write through the
// ledger's writers: keys in byte order at every depth, amounts as two-decimal text, the
// caller's own texts kept as sent.
#include <gtest/gtest.h>

#include "app/ledger/op_log.hpp"

namespace kestrova::ledger {
namespace {

// value() throws std::bad_expected_access on a text parse_amount refuses, so a bad fixture fails
// the test loudly.
money::Amount amount(const char* text) { return money::parse_amount(text).value(); }

TEST(LedgerPayload, WritersKeepKeysInByteOrderAndTextsAsSent) {
  // Each change is number, before, after; a before of 0 and an after of 12.5 print as "0.00" and
  // "12.50" in the payloads.
  const std::vector<NumberChange> changes = {{7, amount("0"), amount("12.5")}, {30, amount("1"), amount("3")}};
  // These amount texts are echoed unchanged: "3" stays "3" under items, while the numbers list
  // prints the same change as "3.00".
  const std::vector<OcrPayloadItem> ocr_items = {{"12.50", 7}, {"3", 30}};
  struct Case {
    const char* name;
    std::string got;
    const char* want;
  };
  // Every object's keys are in byte order, for example "after", then "before", then "number". The
  // tab and quotes of the period text, and the CR LF of the zodiac raw text, change only into JSON
  // escapes. The rate keeps the scale it was written with, "47".
  const Case cases[] = {
      {"ocr", ocr_payload(ocr_items, changes, "req-1"),
       R"({"items":[{"amount":"12.50","number":7},{"amount":"3","number":30}],)"
       R"("numbers":[{"after":"12.50","before":"0.00","number":7},{"after":"3.00","before":"1.00","number":30}],)"
       R"("requestId":"req-1"})"},
      {"import", import_payload(true, changes, amount("0"), amount("800000")),
       R"({"createdSession":true,"numbers":[{"after":"12.50","before":"0.00","number":7},)"
       R"({"after":"3.00","before":"1.00","number":30}],"schemaVersion":2,)"
       R"("threshold":{"after":{"balance":"800000.00"},"before":{"balance":"0.00"}}})"},
      {"session open", session_open_payload(amount("500000"), "第 1 期\t\"x\"", money::parse_rate("47").value(), "丙午马年"),
       R"({"balance":"500000.00","periodId":"第 1 期\t\"x\"","rate":"47","zodiacYear":"丙午马年"})"},
      {"zodiac", zodiac_payload(std::vector<ZodiacPayloadItem>{{amount("5"), "猪5", zodiac::Zodiac::Pig}}, {}, "猪5\r\n"),
       R"({"items":[{"delta":"5.00","raw":"猪5","zodiac":"猪"}],"numbers":[],"raw":"猪5\r\n"})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.got, c.want);
  }
}

}  // namespace
}  // namespace kestrova::ledger
