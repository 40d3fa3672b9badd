// Verification of minisign signatures: Ed25519 over the BLAKE2b-512 hash of the file (the
// prehashed "ED" form; the legacy form that signs the whole file is refused), a key id that
// must match the trusted key's, and a trusted comment covered by its own signature.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <memory>
#include <span>
#include <string>
#include <string_view>

namespace kestrova::update {

struct MinisignPublicKey {
  std::array<std::uint8_t, 8> key_id{};
  std::array<std::uint8_t, 32> key{};
};

using Blake2bDigest = std::array<std::uint8_t, 64>;

struct MinisignSignature {
  std::array<std::uint8_t, 8> key_id{};
  std::array<std::uint8_t, 64> signature{};  // over the file's hash
  std::string trusted_comment;
  std::array<std::uint8_t, 64> global_signature{};  // over the signature and the trusted comment
};

// A public key given as the key file's text, as the base64 of that text (the form the build
// embeds), or as the key line alone.
[[nodiscard]] std::expected<MinisignPublicKey, std::string> parse_minisign_public_key(std::string_view text);

// The text of a .minisig file: an untrusted comment line, the signature line, the trusted
// comment line and the global signature line.
[[nodiscard]] std::expected<MinisignSignature, std::string> parse_minisign_signature(std::string_view text);

// The signature was made with `key` and its trusted comment is the one that was signed.
[[nodiscard]] std::expected<void, std::string> verify_signature_comment(const MinisignPublicKey& key,
                                                                        const MinisignSignature& signature);

// The file's signature holds for a file whose BLAKE2b-512 hash is `digest`. The key id and the
// trusted comment are checked as well.
[[nodiscard]] std::expected<void, std::string> verify_prehashed(const MinisignPublicKey& key,
                                                                const MinisignSignature& signature,
                                                                const Blake2bDigest& digest);

// The same for a file held in memory.
[[nodiscard]] std::expected<void, std::string> verify_minisign(const MinisignPublicKey& key,
                                                               const MinisignSignature& signature,
                                                               std::span<const std::uint8_t> file);

// BLAKE2b-512 over data that arrives in pieces.
class Blake2b512 {
 public:
  Blake2b512();
  ~Blake2b512();
  Blake2b512(const Blake2b512&) = delete;
  Blake2b512& operator=(const Blake2b512&) = delete;

  void update(std::span<const std::uint8_t> piece);
  [[nodiscard]] Blake2bDigest finish();

 private:
  struct State;
  std::unique_ptr<State> m_state;
};

// A key id as minisign prints it: upper-case hexadecimal, last byte first, without leading
// zeros (a random key has one in every sixteen).
[[nodiscard]] std::string key_id_text(const std::array<std::uint8_t, 8>& key_id);

}  // namespace kestrova::update
