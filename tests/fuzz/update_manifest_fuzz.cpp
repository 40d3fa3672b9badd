// Fuzz target for what the update paths read from the update server and the environment: the
// start-up manifest, the release record, minisign signature texts and endpoint URLs. Built as
// a libFuzzer target when KESTROVA_LIBFUZZER is defined; otherwise its own main() replays the
// seeds and a bounded, deterministic stream of mutations of them under the sanitizers.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "app/update/endpoint.hpp"
#include "app/update/manifest.hpp"
#include "infra/net/url.hpp"
#include "infra/update/minisign.hpp"
#include "infra/update/updater.hpp"
#include "replay.hpp"

namespace {

[[noreturn]] void broken(const char* what, std::string_view input) {
  kestrova::fuzz::report_broken("update input", what, input);
}

void check(std::string_view input) {
  (void)kestrova::update::decode_startup_manifest(input);
  if (auto record = kestrova::update::parse_release_record(input, "linux-x86_64"); record && record->package) {
    (void)kestrova::update::parse_minisign_signature(record->package->signature);
  }
  (void)kestrova::update::parse_minisign_signature(input);
  (void)kestrova::update::parse_minisign_public_key(input);

  // A serialised URL parses again to itself, and so does a normalised endpoint.
  if (auto url = kestrova::net::parse_http_url(input)) {
    const std::string href = url->href();
    auto again = kestrova::net::parse_http_url(href);
    if (!again || again->href() != href) broken("a serialised URL does not parse to itself", input);
    if (url->path.empty() || url->path[0] != '/') broken("a path without its leading slash", input);
  }
  if (auto endpoint = kestrova::update::normalize_server_base_url(input)) {
    if (kestrova::update::normalize_server_base_url(*endpoint) != endpoint) broken("normalising twice differs", input);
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
      R"({"version":"99.1.0","minSupportedVersion":"99.0.0"})",
      R"({"version":"1","version":"2"})",
      R"({"version":"99.1.0","notes":"n","pubDate":"2026-01-01T00:00:00Z","platforms":{"linux-x86_64":)"
      R"({"url":"https://u.invalid/p","signature":"untrusted comment: x\nRUQ=\ntrusted comment: v\nAA==\n"}}})",
      "untrusted comment: signature from minisign secret key\n"
      "RUQUPSVteSUe0jRTvfXXhCaBfFNvVIMdHT9kvD8DBV/l3v7p5WwZko062yEmaJZmqHSihLAUm2hlKobLnOlu4MKhtNNNdSDsTQk=\n"
      "trusted comment: version:1.0.0 target:linux-x86_64\n"
      "2yqH4oxZ9GvDwGpqhGXnSsKuPdfdrTBT+EQuGg/f3BI0khelf9okDGOU0O6vm1e1NCm6Ha9AInJ3NnfjIeFhDg==\n",
      "untrusted comment: minisign public key D21E25796D253D14\nRWQUPSVteSUe0oRePcvUcaanodslxbSiRnwofh1S/uYYIsl1Js8bLNhG\n",
      "https://user:pw@Updates.Example.invalid:443/api/v1/updates/latest.json?target={{target}}#x",
      "http://[::ffff:127.0.0.1]:8080/a/./b/../%2e%2E/c?q='x'",
      "HTTP:\\\\0x7f.1\\x y\\..\\z",
      "http://a@b@c:65535/%7B%7Btarget%7D%7D/",
      "  https://u.invalid/// ",
      "",
  };
  // Byte flips, insertions of interesting bytes and splices of two seeds.
  const std::string alphabet = "/\\?#@:[].%2eE{}\"' \t\r\n0x7f01{}\xc3\xbc\xff";
  // Splices take up to 40 bytes of another seed.
  const auto splice = [](std::string& text, std::mt19937& random, const std::vector<std::string>& all) {
    text += all[random() % all.size()].substr(0, random() % 40);
  };
  const std::size_t inputs = kestrova::fuzz::replay_mutations(seeds, 20261216, alphabet, 60000, check, splice);
  std::printf("update input fuzz replay: %zu inputs, no invariant broken\n", inputs);
  return 0;
}
#endif
