// The one line an event becomes: whatever a field holds, the line is valid UTF-8 and carries
// no control character a terminal would act on.
#include "infra/log/log.hpp"

#include <gtest/gtest.h>

#include "core/text.hpp"

namespace kestrova::log {
namespace {

TEST(LogFormat, FieldValuesAreQuotedAndEscapedAsNeeded) {
  struct Case {
    const char* name;
    std::string value;
    std::string want;
  };
  const Case cases[] = {
      {"plain", "127.0.0.1:8080", "127.0.0.1:8080"},
      {"Chinese text stays as it is", "数据文件", "数据文件"},
      {"empty", "", "\"\""},
      {"a space", "a b", "\"a b\""},
      {"quote and backslash inside quotes", "say \"hi\"\\", R"("say \"hi\"\\")"},
      {"line breaks and tabs", "a\nb\rc\td", R"("a\nb\rc\td")"},
      {"an escape sequence", "evil\x1b[2J", R"("evil\x1b[2J")"},
      {"a bell and DEL", "\a\x7f", R"("\x07\x7f")"},
      {"a C1 control", "x\xc2\x9b" "31m", R"("x\u{9b}31m")"},
      {"bytes that are not UTF-8", "a\xff\xe9", "\"a\xEF\xBF\xBD\xEF\xBF\xBD\""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The line is the level, the target, a colon, the message, then key=value for each field.
    const std::string line = format_event(Event{Level::warn, "kestrova::shell::http", "request refused", {{"host", c.value}}});
    EXPECT_EQ(line, "WARN kestrova::shell::http: request refused host=" + c.want);
    // Whatever the field held, the whole line must contain no invalid UTF-8.
    EXPECT_EQ(text::first_invalid_utf8(line), std::string::npos);
  }
}

TEST(LogFormat, MessagesAndNamesAreEscapedToo) {
  // Target and message are escaped but never quoted. The field name's newline becomes \x0a, where
  // a value's newline became \n.
  const std::string line = format_event(Event{Level::error, "t\x1b", "applied \x1b[31m\xff", {{"na\nme", "v"}}});
  EXPECT_EQ(line, "ERROR t\\x1b: applied \\x1b[31m\xEF\xBF\xBD na\\x0ame=v");
}

}  // namespace
}  // namespace kestrova::log
