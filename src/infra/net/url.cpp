/*
 * Parses absolute http and https URL text into a Url and writes it back out. parse_http_url trims
 * the input and reads the scheme. It then splits the authority into userinfo, host and port, and
 * hands the host to parse_host. That gives a bracketed IPv6 address, or a percent-decoded ASCII
 * domain that may turn out to be an IPv4 number. Finally it resolves dot segments in the path and
 * percent-encodes path, query and fragment with the predicate sets defined first. Url::href and
 * href_without_credentials join the fields again through serialize, while url_for_log and
 * fill_url_placeholder work on raw text.
 */
#include "infra/net/url.hpp"

#include <array>
#include <cstddef>
#include <vector>

namespace kestrova::net {
namespace {

// ---- percent-encode sets of the standard (every byte outside printable ASCII is encoded)

bool outside_printable(unsigned char c) { return c < 0x20 || c > 0x7E; }

// Each set is a predicate for append_encoded, and a byte it accepts becomes %XX: a space in a
// fragment gives "%20", while an apostrophe stays as it is.
bool in_fragment_set(unsigned char c) {
  return outside_printable(c) || c == ' ' || c == '"' || c == '<' || c == '>' || c == '`';
}

bool in_query_set(unsigned char c) {
  return outside_printable(c) || c == ' ' || c == '"' || c == '#' || c == '<' || c == '>';
}

// Used for every query, since both accepted schemes are special; it adds the apostrophe, so
// "?a='b'" keeps "a=%27b%27".
bool in_special_query_set(unsigned char c) { return in_query_set(c) || c == '\''; }

// The sets nest: path adds to query and userinfo adds to path, so any byte encoded in a query is
// also encoded in a path or a user name.
bool in_path_set(unsigned char c) { return in_query_set(c) || c == '?' || c == '`' || c == '{' || c == '}'; }

bool in_userinfo_set(unsigned char c) {
  return in_path_set(c) || c == '/' || c == ':' || c == ';' || c == '=' || c == '@' || c == '[' || c == '\\' ||
         c == ']' || c == '^' || c == '|';
}

// Hex digits are upper case and the high nibble comes first, so byte 0xE9 becomes "%E9".
void append_encoded(std::string& out, unsigned char c, bool (*in_set)(unsigned char)) {
  static constexpr char HEX[] = "0123456789ABCDEF";
  if (in_set(c)) {
    out += '%';
    out += HEX[c >> 4];
    out += HEX[c & 0x0F];
  } else {
    out += static_cast<char>(c);
  }
}

std::string encode(std::string_view text, bool (*in_set)(unsigned char)) {
  std::string out;
  for (char c : text) append_encoded(out, static_cast<unsigned char>(c), in_set);
  return out;
}

bool is_ascii_alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_ascii_digit(char c) { return c >= '0' && c <= '9'; }
bool is_ascii_hex(char c) { return is_ascii_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }
char ascii_lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }
// Meaningful only for a character already accepted by is_ascii_hex.
int hex_value(char c) { return is_ascii_digit(c) ? c - '0' : ascii_lower(c) - 'a' + 10; }

std::string ascii_lowercase(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = ascii_lower(c);
  return out;
}

bool equals_ignoring_case(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (ascii_lower(a[i]) != ascii_lower(b[i])) return false;
  }
  return true;
}

// ---- hosts

// The IPv4 number parser: decimal, "0x" hexadecimal or leading-zero octal. None for a text with
// a digit outside its radix; values saturate far above every bound the callers check.
std::optional<std::uint64_t> parse_ipv4_number(std::string_view text) {
  if (text.empty()) return std::nullopt;
  int radix = 10;
  // "0x" alone leaves empty text, the loop does not run and the result is 0; a lone "0" stays
  // decimal because it is shorter than two characters.
  if (text.size() >= 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) {
    radix = 16;
    text.remove_prefix(2);
  } else if (text.size() >= 2 && text[0] == '0') {
    radix = 8;
    text.remove_prefix(1);
  }
  std::uint64_t value = 0;
  for (char c : text) {
    int digit = -1;
    if (radix == 16 && is_ascii_hex(c)) digit = hex_value(c);
    if (radix == 10 && is_ascii_digit(c)) digit = c - '0';
    if (radix == 8 && c >= '0' && c <= '7') digit = c - '0';
    if (digit < 0) return std::nullopt;
    // Once the value passes 2^40 it stops growing, so a long digit run cannot wrap around 64 bits
    // and come out small; 2^40 is still above every limit parse_ipv4 compares against (at most
    // 2^32).
    value = value > (1ull << 40) ? value : value * static_cast<std::uint64_t>(radix) + static_cast<std::uint64_t>(digit);
  }
  return value;
}

std::vector<std::string_view> split_dots(std::string_view text) {
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  for (;;) {
    std::size_t dot = text.find('.', start);
    // Consecutive or trailing dots give empty parts: "a..b." splits into "a", "", "b", "".
    parts.push_back(text.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start));
    if (dot == std::string_view::npos) return parts;
    start = dot + 1;
  }
}

bool ends_in_a_number(std::string_view domain) {
  auto parts = split_dots(domain);
  // One trailing dot is ignored, so "1.2.3.4." still counts as ending in a number.
  if (parts.back().empty()) {
    if (parts.size() == 1) return false;
    parts.pop_back();
  }
  std::string_view last = parts.back();
  if (!last.empty()) {
    bool digits = true;
    for (char c : last) digits = digits && is_ascii_digit(c);
    // An all-decimal last label decides at once; otherwise "0x1f" counts because parse_ipv4_number
    // accepts it, and "com" does not.
    if (digits) return true;
  }
  return parse_ipv4_number(last).has_value();
}

std::optional<std::string> parse_ipv4(std::string_view domain) {
  auto parts = split_dots(domain);
  // A single trailing dot is dropped, as in ends_in_a_number, so both functions look at the same
  // labels.
  if (parts.back().empty() && parts.size() > 1) parts.pop_back();
  if (parts.size() > 4) return std::nullopt;
  std::vector<std::uint64_t> numbers;
  for (std::string_view part : parts) {
    auto n = parse_ipv4_number(part);
    if (!n) return std::nullopt;
    numbers.push_back(*n);
  }
  for (std::size_t i = 0; i + 1 < numbers.size(); ++i) {
    if (numbers[i] > 255) return std::nullopt;
  }
  const std::uint64_t limit = 1ull << (8 * (5 - numbers.size()));
  if (numbers.back() >= limit) return std::nullopt;
  std::uint64_t address = numbers.back();
  for (std::size_t i = 0; i + 1 < numbers.size(); ++i) address += numbers[i] << (8 * (3 - i));
  return std::to_string(address >> 24) + "." + std::to_string((address >> 16) & 0xFF) + "." +
         std::to_string((address >> 8) & 0xFF) + "." + std::to_string(address & 0xFF);
}

std::optional<std::array<std::uint16_t, 8>> parse_ipv6(std::string_view input) {
  std::array<std::uint16_t, 8> address{};
  std::size_t piece = 0;
  std::optional<std::size_t> compress;
  std::size_t p = 0;
  auto at = [&](std::size_t i) -> int { return i < input.size() ? static_cast<unsigned char>(input[i]) : -1; };

  // A leading colon must be a double colon; piece and compress both become 1, and the pieces
  // written after it are moved to the end at the close.
  if (at(p) == ':') {
    if (at(p + 1) != ':') return std::nullopt;
    p += 2;
    compress = ++piece;
  }
  while (at(p) != -1) {
    if (piece == 8) return std::nullopt;
    if (at(p) == ':') {
      // A second "::" is refused.
      if (compress) return std::nullopt;
      ++p;
      compress = ++piece;
      continue;
    }
    unsigned value = 0;
    std::size_t length = 0;
    // At most four hex digits per piece; with "12345" the fifth digit is left at p and fails the
    // checks below.
    while (length < 4 && at(p) != -1 && is_ascii_hex(static_cast<char>(at(p)))) {
      value = value * 16 + static_cast<unsigned>(hex_value(static_cast<char>(at(p))));
      ++p;
      ++length;
    }
    if (at(p) == '.') {
      if (length == 0) return std::nullopt;
      p -= length;
      // Four bytes need two pieces, so the tail can start no later than piece 6.
      if (piece > 6) return std::nullopt;
      int numbers_seen = 0;
      while (at(p) != -1) {
        std::optional<unsigned> ipv4_piece;
        if (numbers_seen > 0) {
          if (at(p) == '.' && numbers_seen < 4) {
            ++p;
          } else {
            return std::nullopt;
          }
        }
        if (at(p) == -1 || !is_ascii_digit(static_cast<char>(at(p)))) return std::nullopt;
        while (at(p) != -1 && is_ascii_digit(static_cast<char>(at(p)))) {
          unsigned number = static_cast<unsigned>(at(p) - '0');
          if (!ipv4_piece) {
            ipv4_piece = number;
          } else if (*ipv4_piece == 0) {
            return std::nullopt;
          } else {
            ipv4_piece = *ipv4_piece * 10 + number;
          }
          if (*ipv4_piece > 255) return std::nullopt;
          ++p;
        }
        address[piece] = static_cast<std::uint16_t>(address[piece] * 0x100 + *ipv4_piece);
        ++numbers_seen;
        if (numbers_seen == 2 || numbers_seen == 4) ++piece;
      }
      if (numbers_seen != 4) return std::nullopt;
      break;
    }
    if (at(p) == ':') {
      ++p;
      // A single colon at the very end, as in "1:", is refused.
      if (at(p) == -1) return std::nullopt;
    } else if (at(p) != -1) {
      return std::nullopt;
    }
    address[piece++] = static_cast<std::uint16_t>(value);
  }
  if (compress) {
    // Example "::1": compress is 1 and the "1" went to piece 1, so swaps is 1; address[7] and
    // address[1] trade places, giving seven zeros and then 1.
    std::size_t swaps = piece - *compress;
    piece = 7;
    while (piece != 0 && swaps > 0) {
      std::swap(address[piece], address[*compress + swaps - 1]);
      --piece;
      --swaps;
    }
  } else if (piece != 8) {
    return std::nullopt;
  }
  return address;
}

std::string serialize_ipv6(const std::array<std::uint16_t, 8>& address) {
  // The first longest run of two or more zero pieces is written as "::".
  std::optional<std::size_t> compress;
  // Starting at 1 means a lone zero piece is never compressed; a later run replaces the chosen one
  // only when strictly longer, so ties keep the first.
  std::size_t best = 1;
  for (std::size_t i = 0; i < 8;) {
    if (address[i] != 0) {
      ++i;
      continue;
    }
    std::size_t j = i;
    while (j < 8 && address[j] == 0) ++j;
    if (j - i > best) {
      best = j - i;
      compress = i;
    }
    i = j;
  }
  static constexpr char HEX[] = "0123456789abcdef";
  std::string out = "[";
  bool ignore_zero = false;
  for (std::size_t i = 0; i < 8; ++i) {
    // Skips the rest of the compressed run; the run is maximal, so the next piece is non-zero and
    // ends the skipping.
    if (ignore_zero && address[i] == 0) continue;
    ignore_zero = false;
    if (compress && *compress == i) {
      // After a piece, its ':' is already written, so one more makes "::": pieces 1,0,0,0,0,0,0,2
      // give "[1::2]".
      out += i == 0 ? "::" : ":";
      ignore_zero = true;
      continue;
    }
    std::string piece;
    unsigned v = address[i];
    // The do-while writes "0" for a zero piece; other pieces get lower-case digits without leading
    // zeros.
    do {
      piece.insert(piece.begin(), HEX[v & 0xF]);
      v >>= 4;
    } while (v != 0);
    out += piece;
    if (i != 7) out += ':';
  }
  return out + "]";
}

bool is_forbidden_domain_byte(unsigned char c) {
  switch (c) {
    // '%' is forbidden because decoding has already run: a '%' still present, or one made from
    // "%25", rejects the host.
    case 0x00: case '\t': case '\n': case '\r': case ' ': case '#': case '/': case ':': case '<': case '>':
    case '?': case '@': case '[': case '\\': case ']': case '^': case '|': case '%':
      return true;
    default:
      return c < 0x20 || c == 0x7F;
  }
}

std::string percent_decode(std::string_view text) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    // A '%' without two hex digits after it is kept, so "%zz" stays as written.
    if (text[i] == '%' && i + 2 < text.size() && is_ascii_hex(text[i + 1]) && is_ascii_hex(text[i + 2])) {
      out += static_cast<char>(hex_value(text[i + 1]) * 16 + hex_value(text[i + 2]));
      i += 2;
    } else {
      out += text[i];
    }
  }
  return out;
}

std::optional<std::string> parse_host(std::string_view input) {
  if (input.starts_with('[')) {
    if (!input.ends_with(']')) return std::nullopt;
    auto address = parse_ipv6(input.substr(1, input.size() - 2));
    if (!address) return std::nullopt;
    return serialize_ipv6(*address);
  }
  // Decoding comes first, so "%41" in a host is read as 'A' and then lower-cased.
  std::string domain = percent_decode(input);
  // Domain to ASCII: only the ASCII form without IDNA labels is handled.
  for (char c : domain) {
    if (static_cast<unsigned char>(c) > 0x7F) return std::nullopt;
  }
  domain = ascii_lowercase(domain);
  for (std::string_view label : split_dots(domain)) {
    // Checked after lower-casing, so "XN--" labels are rejected too.
    if (label.starts_with("xn--")) return std::nullopt;
  }
  if (domain.empty()) return std::nullopt;
  for (char c : domain) {
    if (is_forbidden_domain_byte(static_cast<unsigned char>(c))) return std::nullopt;
  }
  if (ends_in_a_number(domain)) return parse_ipv4(domain);
  return domain;
}

// Compared after path encoding, which leaves '.' and '%' as they are, so "%2E" and "%2e" both
// match.
bool is_single_dot(std::string_view segment) { return segment == "." || equals_ignoring_case(segment, "%2e"); }

bool is_double_dot(std::string_view segment) {
  return segment == ".." || equals_ignoring_case(segment, ".%2e") || equals_ignoring_case(segment, "%2e.") ||
         equals_ignoring_case(segment, "%2e%2e");
}

std::string serialize(const Url& url, bool with_credentials) {
  std::string out = url.scheme + "://";
  // The '@' is written whenever either part is non-empty; an empty password drops the ':' too.
  if (with_credentials && (!url.username.empty() || !url.password.empty())) {
    out += url.username;
    if (!url.password.empty()) out += ":" + url.password;
    out += '@';
  }
  out += url.host;
  if (url.port) out.append(":").append(std::to_string(*url.port));
  out += url.path;
  if (url.query) out += "?" + *url.query;
  if (url.fragment) out += "#" + *url.fragment;
  return out;
}

void replace_all(std::string& text, std::string_view from, std::string_view to) {
  if (from.empty()) return;
  // The search resumes after the inserted text, so a value containing the pattern is not replaced
  // again; an empty pattern is refused because find would match at the same spot forever.
  for (std::size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) {
    text.replace(at, from.size(), to);
  }
}

}  // namespace

std::string Url::href() const { return serialize(*this, true); }
std::string Url::href_without_credentials() const { return serialize(*this, false); }

std::optional<Url> parse_http_url(std::string_view raw) {
  // Leading and trailing C0 controls and spaces go, and so do tabs and newlines anywhere.
  std::size_t begin = 0, end = raw.size();
  while (begin < end && static_cast<unsigned char>(raw[begin]) <= 0x20) ++begin;
  while (end > begin && static_cast<unsigned char>(raw[end - 1]) <= 0x20) --end;
  std::string input;
  for (char c : raw.substr(begin, end - begin)) {
    if (c != '\t' && c != '\n' && c != '\r') input += c;
  }

  // The scheme must start with a letter; the input "localhost:8080" reads as scheme "localhost"
  // and is rejected by the http/https check.
  if (input.empty() || !is_ascii_alpha(input[0])) return std::nullopt;
  std::size_t colon = 1;
  while (colon < input.size() &&
         (is_ascii_alpha(input[colon]) || is_ascii_digit(input[colon]) || input[colon] == '+' ||
          input[colon] == '-' || input[colon] == '.')) {
    ++colon;
  }
  if (colon == input.size() || input[colon] != ':') return std::nullopt;
  Url url;
  url.scheme = ascii_lowercase(std::string_view(input).substr(0, colon));
  if (url.scheme != "http" && url.scheme != "https") return std::nullopt;

  // A special scheme ignores any run of slashes and backslashes before its authority.
  std::string_view rest = std::string_view(input).substr(colon + 1);
  std::size_t p = 0;
  while (p < rest.size() && (rest[p] == '/' || rest[p] == '\\')) ++p;
  // The authority ends at the first '/', '\', '?' or '#', so "https:\\h\x" gives authority "h".
  std::size_t authority_end = rest.find_first_of("/\\?#", p);
  if (authority_end == std::string_view::npos) authority_end = rest.size();
  std::string_view authority = rest.substr(p, authority_end - p);

  std::string_view host_port = authority;
  // The last '@' splits, so in "u@x:p@h" the userinfo is "u@x:p" and its inner '@' is encoded as
  // %40.
  if (std::size_t at = authority.rfind('@'); at != std::string_view::npos) {
    std::string_view userinfo = authority.substr(0, at);
    host_port = authority.substr(at + 1);
    if (host_port.empty()) return std::nullopt;
    // The first ':' ends the user name; any later colons stay in the password, encoded.
    std::size_t split = userinfo.find(':');
    url.username = encode(userinfo.substr(0, split), in_userinfo_set);
    if (split != std::string_view::npos) url.password = encode(userinfo.substr(split + 1), in_userinfo_set);
  }

  std::size_t port_colon = std::string_view::npos;
  bool in_brackets = false;
  // Colons inside brackets belong to an IPv6 literal, so "[::1]:8080" splits at the colon after
  // ']'.
  for (std::size_t i = 0; i < host_port.size(); ++i) {
    if (host_port[i] == '[') in_brackets = true;
    if (host_port[i] == ']') in_brackets = false;
    if (host_port[i] == ':' && !in_brackets) {
      port_colon = i;
      break;
    }
  }
  std::string_view host_text = host_port.substr(0, port_colon);
  if (host_text.empty()) return std::nullopt;
  auto host = parse_host(host_text);
  if (!host) return std::nullopt;
  url.host = std::move(*host);

  if (port_colon != std::string_view::npos) {
    std::string_view port_text = host_port.substr(port_colon + 1);
    std::uint32_t port = 0;
    for (char c : port_text) {
      if (!is_ascii_digit(c)) return std::nullopt;
      // Checked after each digit, so the value never exceeds 65535*10+9 and cannot overflow 32
      // bits.
      port = port * 10 + static_cast<std::uint32_t>(c - '0');
      if (port > 65535) return std::nullopt;
    }
    const std::uint32_t default_port = url.scheme == "https" ? 443 : 80;
    if (!port_text.empty() && port != default_port) url.port = static_cast<std::uint16_t>(port);
  }

  // Path, then query, then fragment.
  std::string_view tail = rest.substr(authority_end);
  std::size_t i = 0;
  // Only one leading separator is skipped; every later one ends a segment, so "//a" keeps an empty
  // first segment and gives path "//a".
  if (i < tail.size() && (tail[i] == '/' || tail[i] == '\\')) ++i;
  std::vector<std::string> segments;
  std::string buffer;
  for (;; ++i) {
    const bool at_end = i >= tail.size();
    const char c = at_end ? '\0' : tail[i];
    const bool slash = !at_end && (c == '/' || c == '\\');
    if (at_end || slash || c == '?' || c == '#') {
      // ".." drops the previous segment; at the end of the path it also adds an empty segment to
      // keep the trailing slash: "/a/b/.." gives "/a/".
      if (is_double_dot(buffer)) {
        if (!segments.empty()) segments.pop_back();
        if (!slash) segments.emplace_back();
      } else if (is_single_dot(buffer)) {
        if (!slash) segments.emplace_back();
      } else {
        segments.push_back(buffer);
      }
      buffer.clear();
      if (!slash) break;
    } else {
      // Bytes are encoded as they are collected, so the dot tests above see the encoded segment.
      append_encoded(buffer, static_cast<unsigned char>(c), in_path_set);
    }
  }
  // An empty tail still yields one empty segment, so the path becomes "/".
  for (const std::string& segment : segments) url.path += "/" + segment;

  if (i < tail.size() && tail[i] == '?') {
    // The query runs only to the first '#', which starts the fragment.
    std::size_t hash = tail.find('#', i + 1);
    url.query = encode(tail.substr(i + 1, hash == std::string_view::npos ? std::string_view::npos : hash - i - 1),
                       in_special_query_set);
    i = hash == std::string_view::npos ? tail.size() : hash;
  }
  // Later '#' characters stay inside the fragment unencoded.
  if (i < tail.size() && tail[i] == '#') url.fragment = encode(tail.substr(i + 1), in_fragment_set);
  return url;
}

std::string url_for_log(std::string_view url) {
  if (auto parsed = parse_http_url(url)) return parsed->href_without_credentials();
  std::string text(url);
  std::size_t start = text.find("://");
  if (start == std::string::npos) return text;
  start += 3;
  std::size_t end = text.find_first_of("/\\?#", start);
  if (end == std::string::npos) end = text.size();
  std::size_t at = text.rfind('@', end == 0 ? 0 : end - 1);
  if (at != std::string::npos && at >= start && at < end) text.erase(start, at + 1 - start);
  return text;
}

std::string fill_url_placeholder(std::string_view url, std::string_view name, std::string_view value) {
  std::string text(url);
  const std::string name_text(name);
  // "{{name}}" must go first: replacing "{name}" first would match inside it and leave "{value}"
  // behind.
  replace_all(text, "{{" + name_text + "}}", value);
  replace_all(text, "%7B%7B" + name_text + "%7D%7D", value);
  replace_all(text, "{" + name_text + "}", value);
  return text;
}

}  // namespace kestrova::net
