/*
 * Reads minisign public key files and signature files into fixed-size byte arrays and checks them
 * with libsodium's Ed25519 and BLAKE2b. Parsing splits the text into lines, base64-decodes the key
 * or signature line, checks its two-byte algorithm tag and copies out the key id and the key or
 * signature bytes. Verification checks, in this order, that the key ids match, that the global
 * signature holds over the signature bytes followed by the trusted comment, and that the file
 * signature holds over a 64-byte BLAKE2b digest. Blake2b512 builds that digest from pieces, so a
 * caller can hash a stream without holding the whole file. The parse and verify functions and the
 * hasher's constructor initialise libsodium once before using it.
 */
#include "infra/update/minisign.hpp"

#include <sodium.h>

#include <algorithm>
#include <cstring>
#include <mutex>
#include <optional>
#include <vector>

#include "core/fatal.hpp"

namespace kestrova::update {
namespace {

// libsodium must be initialised before its other calls; call_once runs sodium_init exactly once
// even when threads race here, and a failure ends the program, since nothing could be verified
// afterwards.
void ensure_sodium() {
  static std::once_flag once;
  std::call_once(once, [] {
    if (sodium_init() < 0) fatal("libsodium initialisation failed");
  });
}

// The buffer is as long as the text, which is always more than base64 decodes to (three bytes for
// every four characters). No characters are passed as ignorable, so decoding stops at any blank or
// stray character, and the `end` check then refuses the input instead of accepting a decoded
// prefix.
std::optional<std::vector<std::uint8_t>> decode_base64(std::string_view text) {
  std::vector<std::uint8_t> out(text.size());
  std::size_t length = 0;
  const char* end = nullptr;
  if (sodium_base642bin(out.data(), out.size(), text.data(), text.size(), nullptr, &length, &end,
                        sodium_base64_VARIANT_ORIGINAL) != 0 ||
      end != text.data() + text.size()) {
    return std::nullopt;
  }
  // Shrunk to the bytes actually decoded.
  out.resize(length);
  return out;
}

// The lines of a text, without their line ends; a last empty line is not counted.
std::vector<std::string_view> lines_of(std::string_view text) {
  std::vector<std::string_view> lines;
  while (!text.empty()) {
    std::size_t end = text.find('\n');
    std::string_view line = text.substr(0, end);
    // A carriage return before the line feed is dropped, so files with Windows line ends read the
    // same.
    if (line.ends_with('\r')) line.remove_suffix(1);
    lines.push_back(line);
    if (end == std::string_view::npos) break;
    text.remove_prefix(end + 1);
  }
  return lines;
}

// TRUSTED ends with the space that follows the colon, so cutting TRUSTED.size() bytes leaves only
// the comment itself.
constexpr std::string_view UNTRUSTED = "untrusted comment:";
constexpr std::string_view TRUSTED = "trusted comment: ";

// A key line decodes to 42 bytes: the tag "Ed" (2), the key id (8) and the Ed25519 public key
// (32); any other length or tag is refused.
std::expected<MinisignPublicKey, std::string> parse_key_line(std::string_view line) {
  auto bytes = decode_base64(line);
  if (!bytes || bytes->size() != 42) return std::unexpected(std::string("invalid public key: not a minisign key"));
  if ((*bytes)[0] != 'E' || (*bytes)[1] != 'd') {
    return std::unexpected(std::string("invalid public key: unsupported signature algorithm"));
  }
  MinisignPublicKey key;
  std::copy_n(bytes->begin() + 2, 8, key.key_id.begin());
  std::copy_n(bytes->begin() + 10, 32, key.key.begin());
  return key;
}

// True only when the detached Ed25519 signature holds for exactly these message bytes under the
// key.
bool ed25519_holds(const std::array<std::uint8_t, 64>& signature, std::span<const std::uint8_t> message,
                   const MinisignPublicKey& key) {
  return crypto_sign_verify_detached(signature.data(), message.data(), message.size(), key.key.data()) == 0;
}

}  // namespace

// Two hex digits per byte, from the last byte to the first. Example: bytes {0x34, 0x12, 0, 0, 0,
// 0, 0, 0} give "0000000000001234", then "1234". When every digit is 0, find_first_not_of gives
// npos and the min keeps the last digit, so the text is never empty.
std::string key_id_text(const std::array<std::uint8_t, 8>& key_id) {
  static constexpr char HEX[] = "0123456789ABCDEF";
  std::string out;
  for (std::size_t i = key_id.size(); i-- > 0;) {
    out += HEX[key_id[i] >> 4];
    out += HEX[key_id[i] & 0x0F];
  }
  // minisign prints the id as a number: no leading zeros, so the text matches its key files.
  const std::size_t first = std::min(out.find_first_not_of('0'), out.size() - 1);
  return out.substr(first);
}

// Trailing empty lines are dropped first, so a final blank line does not change the line count
// that decides the form.
std::expected<MinisignPublicKey, std::string> parse_minisign_public_key(std::string_view text) {
  ensure_sodium();
  auto lines = lines_of(text);
  while (!lines.empty() && lines.back().empty()) lines.pop_back();
  // Two lines opening with the untrusted comment header are the key file itself; the key is on the
  // second line.
  if (lines.size() == 2 && lines[0].starts_with(UNTRUSTED)) return parse_key_line(lines[1]);
  if (lines.size() != 1) return std::unexpected(std::string("invalid public key: not a minisign key file"));
  // One line: the key line itself, or the base64 of the whole key file.
  if (auto key = parse_key_line(lines[0])) return key;
  // Reached when the single line did not decode to a 42-byte key line; it is decoded again and
  // must hold a two-line key file.
  auto decoded = decode_base64(lines[0]);
  if (!decoded) return std::unexpected(std::string("invalid public key: not a minisign key"));
  std::string file(decoded->begin(), decoded->end());
  auto inner = lines_of(file);
  while (!inner.empty() && inner.back().empty()) inner.pop_back();
  if (inner.size() != 2 || !inner[0].starts_with(UNTRUSTED)) {
    return std::unexpected(std::string("invalid public key: not a minisign key file"));
  }
  return parse_key_line(inner[1]);
}

// The file must have exactly four lines after trailing empty ones are dropped, with the comment
// headers on the first and third.
std::expected<MinisignSignature, std::string> parse_minisign_signature(std::string_view text) {
  ensure_sodium();
  auto lines = lines_of(text);
  while (!lines.empty() && lines.back().empty()) lines.pop_back();
  if (lines.size() != 4 || !lines[0].starts_with(UNTRUSTED) || !lines[2].starts_with(TRUSTED)) {
    return std::unexpected(std::string("invalid signature: not a minisign signature"));
  }
  // A signature line decodes to 74 bytes: the algorithm tag (2), the key id (8) and the Ed25519
  // signature (64). "Ed" is refused before the general check, so the error names the legacy form.
  auto signature = decode_base64(lines[1]);
  if (!signature || signature->size() != 74) {
    return std::unexpected(std::string("invalid signature: not a minisign signature"));
  }
  if ((*signature)[0] == 'E' && (*signature)[1] == 'd') {
    return std::unexpected(std::string("invalid signature: legacy signatures of the whole file are not accepted"));
  }
  if ((*signature)[0] != 'E' || (*signature)[1] != 'D') {
    return std::unexpected(std::string("invalid signature: unsupported signature algorithm"));
  }
  auto global = decode_base64(lines[3]);
  if (!global || global->size() != 64) {
    return std::unexpected(std::string("invalid signature: bad trusted comment signature"));
  }
  MinisignSignature out;
  std::copy_n(signature->begin() + 2, 8, out.key_id.begin());
  std::copy_n(signature->begin() + 10, 64, out.signature.begin());
  // The trusted comment is the rest of its line after "trusted comment: "; this exact text is what
  // the global signature covers.
  out.trusted_comment = std::string(lines[2].substr(TRUSTED.size()));
  std::copy_n(global->begin(), 64, out.global_signature.begin());
  return out;
}

// The key ids are compared before any signature work, so a wrong key is reported with both ids
// rather than as a bad signature.
std::expected<void, std::string> verify_signature_comment(const MinisignPublicKey& key,
                                                          const MinisignSignature& signature) {
  ensure_sodium();
  if (signature.key_id != key.key_id) {
    return std::unexpected("signature made with another key (key id " + key_id_text(signature.key_id) +
                           ", trusted key id " + key_id_text(key.key_id) + ")");
  }
  // The message is the 64 signature bytes followed by the trusted comment's bytes, in that order;
  // the global signature is checked over exactly this.
  std::vector<std::uint8_t> message(signature.signature.begin(), signature.signature.end());
  message.insert(message.end(), signature.trusted_comment.begin(), signature.trusted_comment.end());
  if (!ed25519_holds(signature.global_signature, message, key)) {
    return std::unexpected(std::string("the trusted comment does not match its signature"));
  }
  return {};
}

std::expected<void, std::string> verify_prehashed(const MinisignPublicKey& key, const MinisignSignature& signature,
                                                  const Blake2bDigest& digest) {
  // The key id and trusted comment are checked first; the file signature is then checked over the
  // 64-byte digest, never over the file's own bytes.
  if (auto comment = verify_signature_comment(key, signature); !comment) return comment;
  if (!ed25519_holds(signature.signature, digest, key)) {
    return std::unexpected(std::string("the file does not match its signature"));
  }
  return {};
}

std::expected<void, std::string> verify_minisign(const MinisignPublicKey& key, const MinisignSignature& signature,
                                                 std::span<const std::uint8_t> file) {
  // The whole file is hashed in one piece; callers with a stream use Blake2b512 directly with
  // verify_prehashed.
  Blake2b512 hash;
  hash.update(file);
  return verify_prehashed(key, signature, hash.finish());
}

// Holds libsodium's hashing state, so the header does not need sodium.h.
struct Blake2b512::State {
  crypto_generichash_state state;
};

Blake2b512::Blake2b512() : m_state(std::make_unique<State>()) {
  ensure_sodium();
  // Unkeyed, with an output length of crypto_generichash_BYTES_MAX (64 bytes), which matches
  // Blake2bDigest's size.
  crypto_generichash_init(&m_state->state, nullptr, 0, crypto_generichash_BYTES_MAX);
}

Blake2b512::~Blake2b512() = default;

void Blake2b512::update(std::span<const std::uint8_t> piece) {
  crypto_generichash_update(&m_state->state, piece.data(), piece.size());
}

Blake2bDigest Blake2b512::finish() {
  Blake2bDigest digest{};
  // Writes the 64-byte digest; the state is finished afterwards, so one hasher gives one digest.
  crypto_generichash_final(&m_state->state, digest.data(), digest.size());
  return digest;
}

}  // namespace kestrova::update
