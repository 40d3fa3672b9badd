// Fuzz target for the one-pass reader of screenshot payloads, against the JSON tree: whenever
// the reader answers, the text is JSON and its tree holds exactly the strings the reader gave,
// so a refusal the tree would make can never be skipped. Built as a libFuzzer target when
// KESTROVA_LIBFUZZER is defined; otherwise main() replays seeds and a bounded stream of
// mutations under the sanitizers of the build.
#include <nlohmann/json.hpp>

#include <array>
#include <cstdint>
#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

#include "main/args.hpp"
#include "replay.hpp"
#include "shell/app.hpp"

namespace {

constexpr std::array<std::string_view, 3> KEYS = {"sessionId", "imageBase64", "imageMime"};

[[noreturn]] void broken(const char* what, std::string_view input) {
  kestrova::fuzz::report_broken("payload reader", what, input);
}

void check(std::string_view input) {
  const kestrova::shell::Payload payload{std::string(input)};
  const auto values = kestrova::args::string_members(payload.text(), KEYS);
  if (!values) return;
  const auto& tree = payload.tree();
  if (!tree) broken("read a text the tree refuses", input);
  if (!tree->is_object()) broken("read a text that is no object", input);
  for (std::size_t i = 0; i < KEYS.size(); ++i) {
    const auto member = tree->find(KEYS[i]);
    if (member == tree->end() || !member->is_string()) broken("read a member the tree has not as a string", input);
    if (member->get_ref<const std::string&>() != (*values)[i]) broken("read another value than the tree", input);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  check(std::string_view(reinterpret_cast<const char*>(data), size));
  return 0;
}

#ifndef KESTROVA_LIBFUZZER
int main() {
  const std::vector<std::string> seeds = {
      R"({"sessionId":"7c9e6679-7425-40de-944b-e07fc1f90ae7","imageBase64":"iVBORw0KGgo=","imageMime":"image/png"})",
      R"({"imageMime":"image/webp","imageBase64":"","sessionId":"s","extra":"x"})",
      R"( { "session\u0049d" : "a\"b\\c\/d\u00e9\ud83d\udc0e" , "imageBase64":"A\u003d","imageMime":"\u0000"} )",
      R"({"sessionId":"s","sessionId":"t","imageBase64":"","imageMime":""})",
      R"({"sessionId":"s","imageBase64":"","imageMime":"","n":[1,{"a":null}],"b":true})",
      "{\"sessionId\":\"\xe4\xb8\xad\",\"imageBase64\":\"\",\"imageMime\":\"\xf0\x9f\x90\x8e\"}",
      R"(["sessionId","imageBase64","imageMime"])",
  };
  const std::string alphabet = "{}[]:,\"\\ \t\n\r/u0dDa9\x01\x1f\x7f\xc3\xa9\xed\xa0\x80\xef\xbb\xbf\xff";
  const std::size_t inputs = kestrova::fuzz::replay_mutations(seeds, 20260518, alphabet, 60000, check);
  std::printf("payload reader fuzz replay: %zu inputs, no invariant broken\n", inputs);
  return 0;
}
#endif
