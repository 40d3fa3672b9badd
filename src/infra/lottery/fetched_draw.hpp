// A draw result as a draw-result source delivered it, before it is stored.
#pragma once

#include <cstdint>
#include <string>

namespace kestrova::lottery {

struct FetchedDraw {
  std::string fetched_source;  // label of the source that answered
  std::string expect;          // the draw's issue identifier, trimmed
  std::string open_code;       // the whole open code, trimmed
  std::string open_time;       // as sent, trimmed; meant as "YYYY-MM-DD HH:MM:SS" Beijing time
  std::uint8_t special_number = 0;  // 1 to 49

  friend bool operator==(const FetchedDraw&, const FetchedDraw&) = default;
};

}  // namespace kestrova::lottery
