/*
 * Keeps API keys encrypted at rest under a key derived from the machine's identity facts.
 * derive_vault_key runs those facts through HKDF-SHA256 into a VaultKey. encrypt_api_key seals a
 * key with AES-256-GCM into a blob of nonce, ciphertext and tag, then writes it as unpadded
 * base64url. open_stored_key undoes this in reverse order: trim, base64url decode, decrypt with
 * tag check, UTF-8 check, with each error prefixed by the key's name. A failing HMAC or random
 * generator stops the program through fatal, while bad stored text comes back as a VaultError.
 */
#include "infra/vault/vault.hpp"

#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/rand.h>
#include <sys/random.h>

#include <algorithm>
#include <climits>
#include <cstdio>
#include <memory>

#include "core/text.hpp"
#include "core/fatal.hpp"

namespace kestrova::vault {
namespace {

// Both texts are part of every stored key: changing either makes all stored keys unreadable.
constexpr std::string_view VAULT_SALT = "kestrova-salt";
constexpr std::string_view VAULT_INFO = "kestrova-api-key-v1";
// Pins the byte lengths of both texts, so an edit to either one fails to compile instead of
// silently orphaning stored keys.
static_assert(VAULT_SALT.size() == 13 && VAULT_INFO.size() == 19);

// NIST SP 800-38D: at most 2^39 - 256 bits of plaintext under one nonce.
constexpr std::uint64_t GCM_MAX_PLAINTEXT = (std::uint64_t{1} << 36) - 32;

// EVP takes int lengths, so long inputs go through in pieces.
constexpr std::size_t EVP_CHUNK = std::size_t{1} << 30;

// Lets a context built by EVP_CIPHER_CTX_new be freed on every early return in the encrypt and
// decrypt paths.
struct CipherCtxDeleter {
  void operator()(EVP_CIPHER_CTX* ctx) const { EVP_CIPHER_CTX_free(ctx); }
};
using CipherCtx = std::unique_ptr<EVP_CIPHER_CTX, CipherCtxDeleter>;

// Takes the oldest queued OpenSSL error and then empties the queue, so a later call does not
// report an error left over from an earlier failure.
std::string openssl_error_text() {
  const unsigned long code = ERR_get_error();
  ERR_clear_error();
  if (code == 0) return "unknown OpenSSL error";
  std::array<char, 256> buffer{};
  ERR_error_string_n(code, buffer.data(), buffer.size());
  return buffer.data();
}

// HMAC-SHA256 over the concatenation of `parts`.
std::array<std::uint8_t, 32> hmac_sha256(std::span<const std::uint8_t> key,
                                         std::initializer_list<std::span<const std::uint8_t>> parts) {
  // The parts are joined into one buffer, so HMAC runs in a single call; HKDF passes previous
  // block, info and counter this way.
  Bytes message;
  for (const auto& part : parts) message.insert(message.end(), part.begin(), part.end());
  // OpenSSL wants non-null pointers even for empty inputs.
  static const std::uint8_t empty = 0;
  std::array<std::uint8_t, 32> out{};
  unsigned int out_length = 0;
  // The key length is cast to int; the HMAC is required to yield exactly 32 bytes, otherwise the
  // program stops.
  if (HMAC(EVP_sha256(), key.empty() ? &empty : key.data(), static_cast<int>(key.size()),
           message.empty() ? &empty : message.data(), message.size(), out.data(), &out_length) == nullptr ||
      out_length != out.size()) {
    fatal("HMAC-SHA256 failed", openssl_error_text());
  }
  return out;
}

// A nonce must never repeat under one key, so there is no fallback to weaker randomness:
// RAND_bytes, then getrandom, then fatal.
void fill_nonce(std::span<std::uint8_t> nonce) {
  if (RAND_bytes(nonce.data(), static_cast<int>(nonce.size())) == 1) return;
  // OpenSSL's reason is captured before getrandom runs, so fatal can still report why RAND_bytes
  // failed.
  const std::string cause = openssl_error_text();
  // The kernel generator directly, before giving up.
  if (::getrandom(nonce.data(), nonce.size(), 0) == static_cast<ssize_t>(nonce.size())) return;
  fatal("the operating system's random-number generator did not deliver a nonce", cause);
}

constexpr std::string_view BASE64URL_ALPHABET = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

// Gives the 6-bit value of a base64url character, or -1 for anything else, including '=' padding.
int base64url_value(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '-') return 62;
  if (c == '_') return 63;
  return -1;
}

// Printable ASCII is shown quoted and anything else as hex, so a space becomes "byte 0x20" and a
// NUL becomes "byte 0x00".
std::string describe_character(char c) {
  const auto byte = static_cast<unsigned char>(c);
  std::array<char, 16> buffer{};
  if (byte > 0x20 && byte < 0x7F) {
    std::snprintf(buffer.data(), buffer.size(), "'%c'", c);
  } else {
    std::snprintf(buffer.data(), buffer.size(), "byte 0x%02x", byte);
  }
  return buffer.data();
}

}  // namespace

Bytes hkdf_sha256(std::span<const std::uint8_t> salt, std::span<const std::uint8_t> ikm,
                  std::span<const std::uint8_t> info, std::size_t length) {
  // HKDF allows at most 255 blocks of 32 bytes, which is 8160.
  if (length > 255 * 32) fatal("HKDF-SHA256 output length over 8160 bytes");
  // Extract step: salt is the HMAC key and the identity text is the message.
  const auto prk = hmac_sha256(salt, {ikm});
  Bytes okm;
  okm.reserve(length);
  std::array<std::uint8_t, 32> block{};
  // Empty for the first block, so T(1) = HMAC(prk, info || 0x01); each later block chains the one
  // before it.
  std::span<const std::uint8_t> previous;
  for (std::uint8_t counter = 1; okm.size() < length; ++counter) {
    const std::array<std::uint8_t, 1> counter_byte{counter};
    block = hmac_sha256(prk, {previous, info, counter_byte});
    previous = block;
    // The last block is cut to fit, so a length of 40 takes 32 bytes from block 1 and 8 bytes from
    // block 2.
    const std::size_t take = std::min(block.size(), length - okm.size());
    okm.insert(okm.end(), block.begin(), block.begin() + static_cast<std::ptrdiff_t>(take));
  }
  return okm;
}

VaultKey derive_vault_key(const device_identity::DeviceIdentity& identity) {
  std::string ikm;
  for (const auto* field : {&identity.mac_address, &identity.processor_id, &identity.board_serial,
                            &identity.disk_serial, &identity.os_product_id, &identity.host_name}) {
    // Present facts are appended in field order and absent ones add nothing, so any change to a
    // present fact gives a different key.
    if (*field) ikm += **field;
  }
  const Bytes okm = hkdf_sha256(text::as_bytes(VAULT_SALT), text::as_bytes(ikm), text::as_bytes(VAULT_INFO), KEY_SIZE);
  VaultKey key{};
  std::copy(okm.begin(), okm.end(), key.begin());
  return key;
}

std::expected<Bytes, VaultError> encrypt_key_blob(std::span<const std::uint8_t> plaintext, const VaultKey& key) {
  if (plaintext.size() > GCM_MAX_PLAINTEXT) {
    return std::unexpected(VaultError{"AES-GCM encrypt failed: plaintext exceeds the GCM length limit"});
  }
  // The blob is sized in full up front, because GCM output is as long as its input: nonce, then
  // ciphertext, then tag.
  Bytes blob(NONCE_SIZE + plaintext.size() + TAG_SIZE);
  // The nonce is written straight into the blob's head, and that same memory is then passed to
  // init as the IV.
  fill_nonce(std::span(blob).first(NONCE_SIZE));

  const auto failed = [] { return std::unexpected(VaultError{"AES-GCM encrypt failed: " + openssl_error_text()}); };
  CipherCtx ctx(EVP_CIPHER_CTX_new());
  // The IV length is set before key and IV are given; that order is what EVP needs for a
  // non-default GCM nonce size.
  if (!ctx || EVP_EncryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, nullptr, nullptr) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_IVLEN, static_cast<int>(NONCE_SIZE), nullptr) != 1 ||
      EVP_EncryptInit_ex(ctx.get(), nullptr, nullptr, key.data(), blob.data()) != 1) {
    return failed();
  }
  // Pieces of at most EVP_CHUNK (2^30) bytes keep each length within int.
  std::uint8_t* out = blob.data() + NONCE_SIZE;
  for (std::size_t done = 0; done < plaintext.size();) {
    const std::size_t piece = std::min(EVP_CHUNK, plaintext.size() - done);
    int written = 0;
    if (EVP_EncryptUpdate(ctx.get(), out, &written, plaintext.data() + done, static_cast<int>(piece)) != 1) {
      return failed();
    }
    out += written;
    done += piece;
  }
  // GCM final writes no further bytes; the tag is read after it into the last TAG_SIZE bytes.
  int written = 0;
  if (EVP_EncryptFinal_ex(ctx.get(), out, &written) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, static_cast<int>(TAG_SIZE),
                          blob.data() + NONCE_SIZE + plaintext.size()) != 1) {
    return failed();
  }
  return blob;
}

std::expected<Bytes, VaultError> decrypt_key_blob(std::span<const std::uint8_t> blob, const VaultKey& key) {
  // This is checked before any slicing, so the subspans below cannot run past the end of the blob.
  if (blob.size() < MIN_BLOB_SIZE) {
    return std::unexpected(VaultError{"ciphertext too short: " + std::to_string(blob.size()) + " < " +
                                      std::to_string(MIN_BLOB_SIZE)});
  }
  // Every decrypt failure gives one message and clears OpenSSL's queue, so no stale error reaches
  // a later openssl_error_text.
  const auto failed = [] {
    ERR_clear_error();
    return std::unexpected(VaultError{"AES-GCM decrypt failed"});
  };
  const auto nonce = blob.first(NONCE_SIZE);
  const auto ciphertext = blob.subspan(NONCE_SIZE, blob.size() - MIN_BLOB_SIZE);
  const auto tag = blob.last(TAG_SIZE);
  // Mirrors the encrypt limit; GCM_MAX_PLAINTEXT is 2^36 - 32 bytes, which is 2^39 - 256 bits.
  if (ciphertext.size() > GCM_MAX_PLAINTEXT) return failed();

  CipherCtx ctx(EVP_CIPHER_CTX_new());
  if (!ctx || EVP_DecryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, nullptr, nullptr) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_IVLEN, static_cast<int>(NONCE_SIZE), nullptr) != 1 ||
      EVP_DecryptInit_ex(ctx.get(), nullptr, nullptr, key.data(), nonce.data()) != 1) {
    return failed();
  }
  Bytes plaintext(ciphertext.size());
  std::uint8_t* out = plaintext.data();
  for (std::size_t done = 0; done < ciphertext.size();) {
    const std::size_t piece = std::min(EVP_CHUNK, ciphertext.size() - done);
    int written = 0;
    if (EVP_DecryptUpdate(ctx.get(), out, &written, ciphertext.data() + done, static_cast<int>(piece)) != 1) {
      return failed();
    }
    out += written;
    done += piece;
  }
  // The tag control call takes a non-const pointer, so the tag is copied rather than casting away
  // const on the input.
  Bytes tag_copy(tag.begin(), tag.end());
  int written = 0;
  // Final checks the tag; if it fails, the plaintext buffer is returned to no caller.
  if (EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, static_cast<int>(TAG_SIZE), tag_copy.data()) != 1 ||
      EVP_DecryptFinal_ex(ctx.get(), out, &written) != 1) {
    return failed();
  }
  return plaintext;
}

std::expected<std::string, VaultError> encrypt_api_key(std::string_view api_key, const VaultKey& key) {
  auto blob = encrypt_key_blob(text::as_bytes(api_key), key);
  if (!blob) return std::unexpected(VaultError{"encrypt api key failed: " + blob.error().message});
  return base64url_encode(*blob);
}

std::string base64url_encode(std::span<const std::uint8_t> bytes) {
  std::string out;
  // Unpadded length: 2 bytes give 3 characters, 1 byte gives 2, 3 bytes give 4.
  out.reserve((bytes.size() * 4 + 2) / 3);
  std::size_t i = 0;
  for (; i + 3 <= bytes.size(); i += 3) {
    const std::uint32_t n = (std::uint32_t{bytes[i]} << 16) | (std::uint32_t{bytes[i + 1]} << 8) | bytes[i + 2];
    out += BASE64URL_ALPHABET[(n >> 18) & 63];
    out += BASE64URL_ALPHABET[(n >> 12) & 63];
    out += BASE64URL_ALPHABET[(n >> 6) & 63];
    out += BASE64URL_ALPHABET[n & 63];
  }
  // One leftover byte gives two characters and two leftover bytes give three, with no '=' padding.
  if (const std::size_t rest = bytes.size() - i; rest > 0) {
    std::uint32_t n = std::uint32_t{bytes[i]} << 16;
    if (rest == 2) n |= std::uint32_t{bytes[i + 1]} << 8;
    out += BASE64URL_ALPHABET[(n >> 18) & 63];
    out += BASE64URL_ALPHABET[(n >> 12) & 63];
    if (rest == 2) out += BASE64URL_ALPHABET[(n >> 6) & 63];
  }
  return out;
}

std::expected<Bytes, std::string> base64url_decode(std::string_view text) {
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (base64url_value(text[i]) < 0) {
      return std::unexpected("invalid character " + describe_character(text[i]) + " at offset " + std::to_string(i));
    }
  }
  // One lone character carries only 6 bits, too few for a byte, so a length of 4n+1 cannot be
  // valid.
  if (text.size() % 4 == 1) {
    return std::unexpected("invalid length " + std::to_string(text.size()) + ": a last group of one character");
  }
  Bytes out;
  out.reserve(text.size() * 3 / 4);
  // Bits collect six at a time, and a byte is emitted whenever 8 are ready; bits keeps the count
  // still waiting.
  std::uint32_t accumulator = 0;
  int bits = 0;
  for (const char c : text) {
    accumulator = (accumulator << 6) | static_cast<std::uint32_t>(base64url_value(c));
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<std::uint8_t>((accumulator >> bits) & 0xFF));
    }
  }
  // A canonical encoding leaves the unused low bits of its last character zero.
  if (bits > 0 && (accumulator & ((1u << bits) - 1)) != 0) {
    return std::unexpected("non-zero trailing bits in the last character at offset " + std::to_string(text.size() - 1));
  }
  return out;
}

// On failure the bytes are handed back inside the error so the caller can wipe them.
std::expected<std::string, Utf8Error> string_from_bytes(Bytes bytes) {
  const std::string_view view(reinterpret_cast<const char*>(bytes.data()), bytes.size());
  const std::size_t bad = text::first_invalid_utf8(view);
  if (bad == std::string_view::npos) return std::string(view);
  return std::unexpected(Utf8Error{std::move(bytes), "invalid UTF-8 sequence at byte offset " + std::to_string(bad)});
}

// Prefixes the decrypt error with the key's name.
VaultError decrypt_error_text(std::string_view key_name, VaultError error) {
  return VaultError{std::string(key_name) + " decrypt failed: " + std::move(error.message)};
}

VaultError not_utf8_error(std::string_view key_name, Utf8Error error) {
  // The bytes are a decrypted key: they go no further than this function.
  if (!error.bytes.empty()) OPENSSL_cleanse(error.bytes.data(), error.bytes.size());
  return VaultError{std::string(key_name) + " not utf8: " + std::move(error.description)};
}

std::expected<std::string, VaultError> open_stored_key(std::string_view key_name, std::string_view stored_text,
                                                         const VaultKey& key) {
  // Surrounding white space in the stored text is ignored, so a trailing newline still decodes.
  auto blob = base64url_decode(text::trim(stored_text));
  if (!blob) return std::unexpected(VaultError{std::string(key_name) + " not base64url: " + blob.error()});
  auto clear = decrypt_key_blob(*blob, key);
  if (!clear) return std::unexpected(decrypt_error_text(key_name, std::move(clear.error())));
  auto key_text = string_from_bytes(std::move(*clear));
  if (!key_text) return std::unexpected(not_utf8_error(key_name, std::move(key_text.error())));
  return std::move(*key_text);
}

}  // namespace kestrova::vault
