// The API-key vault: cloud API keys are kept at rest as AES-256-GCM blobs under a key derived
// (HKDF-SHA256) from the device identity, stored as base64url text without padding.
// Blob layout: nonce (12 bytes) | ciphertext | tag (16 bytes).
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "infra/vault/device_identity.hpp"

namespace kestrova::vault {

inline constexpr std::size_t KEY_SIZE = 32;
inline constexpr std::size_t NONCE_SIZE = 12;
inline constexpr std::size_t TAG_SIZE = 16;
inline constexpr std::size_t MIN_BLOB_SIZE = NONCE_SIZE + TAG_SIZE;

using Bytes = std::vector<std::uint8_t>;
using VaultKey = std::array<std::uint8_t, KEY_SIZE>;

// Failure of a blob operation; shown as its message alone.
struct VaultError {
  std::string message;

  friend bool operator==(const VaultError&, const VaultError&) = default;
};

// Bytes that are not UTF-8, kept together with a description of the first bad sequence.
struct Utf8Error {
  Bytes bytes;
  std::string description;
};

// RFC 5869 HKDF with HMAC-SHA256 (extract, then expand to `length` bytes, at most 8160).
[[nodiscard]] Bytes hkdf_sha256(std::span<const std::uint8_t> salt, std::span<const std::uint8_t> ikm,
                                std::span<const std::uint8_t> info, std::size_t length);

// The vault key of the given identity: HKDF over the present fields joined without separator.
[[nodiscard]] VaultKey derive_vault_key(const device_identity::DeviceIdentity& identity);
// The vault key of this device (the process's identity, collected on first use).

// A fresh nonce from the OS generator, then AES-256-GCM with no associated data.
[[nodiscard]] std::expected<Bytes, VaultError> encrypt_key_blob(std::span<const std::uint8_t> plaintext,
                                                                const VaultKey& key);
[[nodiscard]] std::expected<Bytes, VaultError> decrypt_key_blob(std::span<const std::uint8_t> blob,
                                                                const VaultKey& key);

// The stored text of an API key (its UTF-8 bytes exactly as given) under this device's key.
[[nodiscard]] std::expected<std::string, VaultError> encrypt_api_key(std::string_view api_key, const VaultKey& key);

// RFC 4648 URL-safe alphabet, no padding. The decoder accepts exactly what the encoder writes:
// no '=', '+', '/', white space or other characters, and zero leftover bits.
[[nodiscard]] std::string base64url_encode(std::span<const std::uint8_t> bytes);
[[nodiscard]] std::expected<Bytes, std::string> base64url_decode(std::string_view text);

// Strict UTF-8.
[[nodiscard]] std::expected<std::string, Utf8Error> string_from_bytes(Bytes bytes);

// The errors of a stored key (named by its settings key) that cannot be opened.
[[nodiscard]] VaultError decrypt_error_text(std::string_view key_name, VaultError error);
[[nodiscard]] VaultError not_utf8_error(std::string_view key_name, Utf8Error error);

// Turns a stored text (not blank) back into the key: trim, base64url, decrypt, UTF-8. Each
// failure names `key_name`; the result is the key as it was encrypted, untrimmed.
[[nodiscard]] std::expected<std::string, VaultError> open_stored_key(std::string_view key_name,
                                                                       std::string_view stored_text,
                                                                       const VaultKey& key);

}  // namespace kestrova::vault
