// The replay every fuzz target runs when it is built without libFuzzer: its seeds, then a
// bounded, deterministic stream of mutations of them (byte flips, insertions from an alphabet of
// interesting bytes, erasures and splices), each through the target's own invariant check, so
// CTest runs them under the sanitizers of the build.
#pragma once

#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>
#include <string_view>
#include <vector>

namespace kestrova::fuzz {

// Ends the run on a broken invariant, naming it and dumping the input's bytes.
[[noreturn]] inline void report_broken(const char* target, const char* what, std::string_view input) {
  std::fprintf(stderr, "%s invariant broken: %s\ninput (%zu bytes):", target, what, input.size());
  for (unsigned char c : input) std::fprintf(stderr, " %02x", c);
  std::fputc('\n', stderr);
  std::abort();
}

// How a mutation splices more text onto the input; `random` and `seeds` as the replay has them.
using Splice = void (*)(std::string& text, std::mt19937& random, const std::vector<std::string>& seeds);

// A whole seed appended.
inline void append_seed(std::string& text, std::mt19937& random, const std::vector<std::string>& seeds) {
  text += seeds[random() % seeds.size()];
}

// Checks every seed, then `rounds` mutated inputs; gives how many inputs were checked.
template <class Check>
std::size_t replay_mutations(const std::vector<std::string>& seeds, std::mt19937::result_type stream,
                             std::string_view alphabet, int rounds, Check&& check, Splice splice = append_seed) {
  for (const auto& seed : seeds) check(seed);
  std::mt19937 random(stream);
  for (int round = 0; round < rounds; ++round) {
    std::string text = seeds[random() % seeds.size()];
    const int edits = 1 + static_cast<int>(random() % 4);
    for (int e = 0; e < edits; ++e) {
      switch (random() % 4) {
        case 0:
          if (!text.empty()) text[random() % text.size()] = static_cast<char>(random() % 256);
          break;
        case 1: text.insert(text.empty() ? 0 : random() % text.size(), 1, alphabet[random() % alphabet.size()]); break;
        case 2:
          if (!text.empty()) text.erase(random() % text.size(), 1 + random() % 3);
          break;
        default: splice(text, random, seeds); break;
      }
    }
    check(text);
  }
  return seeds.size() + static_cast<std::size_t>(rounds);
}

}  // namespace kestrova::fuzz
