#include "infra/vault/vault.hpp"

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

namespace kestrova::vault {
namespace {

using device_identity::DeviceIdentity;

Bytes range_bytes(int first, int last) {
  Bytes out;
  for (int b = first; b <= last; ++b) out.push_back(static_cast<std::uint8_t>(b));
  return out;
}

Bytes bytes_of(std::string_view s) { return Bytes(s.begin(), s.end()); }

std::string hex(std::span<const std::uint8_t> bytes) {
  static constexpr char digits[] = "0123456789abcdef";
  std::string out;
  for (const auto b : bytes) {
    out += digits[b >> 4];
    out += digits[b & 15];
  }
  return out;
}

DeviceIdentity golden_identity() {
  return {"aa:bb:cc:dd:ee:01", "CPU1", "SER-BOARD", "DISK-1", "machine-abc", "host-1"};
}

constexpr std::string_view key_name = "cloud_api_key_qwen_vl_enc";

TEST(Hkdf, ReproducesTheRfc5869Sha256Vectors) {
  struct Case {
    const char* name;
    Bytes ikm, salt, info;
    std::size_t length;
    std::string_view okm;
  };
  const Case cases[] = {
      {"basic", Bytes(22, 0x0b), range_bytes(0x00, 0x0c), range_bytes(0xf0, 0xf9), 42,
       "3cb25f25faacd57a90434f64d0362f2a2d2d0a90cf1a5a4c5db02d56ecc4c5bf34007208d5b887185865"},
      {"long inputs", range_bytes(0x00, 0x4f), range_bytes(0x60, 0xaf), range_bytes(0xb0, 0xff), 82,
       "b11e398dc80327a1c8e7f78c596a49344f012eda2d4efad8a050cc4c19afa97c59045a99cac7827271cb41c65e590e09da3275"
       "600c2f09b8367793a9aca3db71cc30c58179ec3e87c14c01d5c1f3434f1d87"},
      {"empty salt and info", Bytes(22, 0x0b), {}, {}, 42,
       "8da4e775a563c18f715f802a063c5a31b8a11f5c5ee1879ec3454e5f3c738d2d9d201395faa4b61a96c8"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(hex(hkdf_sha256(c.salt, c.ikm, c.info, c.length)), c.okm);
  }
}

// The salt and info label are compiled in and must never change: a changed derivation makes
// every key stored by an earlier release unreadable.
TEST(VaultKey, DerivationIsStableAcrossReleases) {
  EXPECT_EQ(hex(derive_vault_key(golden_identity())),
            "cef8945b70def43ea850089dce8d4235376efda3a9293020dd7ea015f7ac76c8");
  EXPECT_EQ(hex(derive_vault_key(DeviceIdentity{})),
            "650fcd618a4bed0c4473c560c9fe73a7920336d27d32c26104505dc3b3a9c9e9");

  // Written by an independent AES-GCM implementation under the golden identity's key.
  const auto opened = open_stored_key(key_name, "AQIDBAUGBwgJCgsMdtTzozzWcp5yIbKYssTetm1y242_JTFACix-lON07uE",
                                      derive_vault_key(golden_identity()));
  ASSERT_TRUE(opened.has_value()) << opened.error().message;
  EXPECT_EQ(*opened, "sk-golden-密钥");
}

TEST(VaultKey, DependsOnEveryIdentityField) {
  const VaultKey base = derive_vault_key(golden_identity());
  std::vector<DeviceIdentity> variants;
  for (auto field : {&DeviceIdentity::mac_address, &DeviceIdentity::processor_id, &DeviceIdentity::board_serial,
                     &DeviceIdentity::disk_serial, &DeviceIdentity::os_product_id, &DeviceIdentity::host_name}) {
    DeviceIdentity changed = golden_identity();
    changed.*field = *(changed.*field) + "x";
    variants.push_back(changed);
    DeviceIdentity dropped = golden_identity();
    dropped.*field = std::nullopt;
    variants.push_back(dropped);
  }
  std::set<VaultKey> keys{base};
  for (const auto& v : variants) keys.insert(derive_vault_key(v));
  EXPECT_EQ(keys.size(), variants.size() + 1);
}

TEST(Base64Url, EncodesAndDecodesTheRfc4648Vectors) {
  struct Case {
    Bytes bytes;
    std::string_view text;
  };
  const Case cases[] = {
      {{}, ""},
      {bytes_of("f"), "Zg"},
      {bytes_of("fo"), "Zm8"},
      {bytes_of("foo"), "Zm9v"},
      {bytes_of("foob"), "Zm9vYg"},
      {bytes_of("fooba"), "Zm9vYmE"},
      {bytes_of("foobar"), "Zm9vYmFy"},
      {{0xfb, 0xff, 0xbf}, "-_-_"},
      {{0xff, 0xe0}, "_-A"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.text));
    EXPECT_EQ(base64url_encode(c.bytes), c.text);
    const auto decoded = base64url_decode(c.text);
    ASSERT_TRUE(decoded.has_value()) << decoded.error();
    EXPECT_EQ(*decoded, c.bytes);
  }
}

TEST(Base64Url, RefusesEverythingTheEncoderNeverWrites) {
  struct Case {
    std::string_view text;
    std::string_view error;
  };
  const Case cases[] = {
      {"Zg==", "invalid character '=' at offset 2"},
      {"Zm9v+A", "invalid character '+' at offset 4"},
      {"Zm9v/A", "invalid character '/' at offset 4"},
      {"Zm 9v", "invalid character byte 0x20 at offset 2"},
      {"Zm9v\n", "invalid character byte 0x0a at offset 4"},
      {"Zm9vY", "invalid length 5: a last group of one character"},
      {"Zh", "non-zero trailing bits in the last character at offset 1"},
      {"Zm9", "non-zero trailing bits in the last character at offset 2"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.text));
    const auto decoded = base64url_decode(c.text);
    ASSERT_FALSE(decoded.has_value());
    EXPECT_EQ(decoded.error(), c.error);
  }
}

TEST(Vault, RoundTripsKeysOfEveryShape) {
  const VaultKey key = derive_vault_key(golden_identity());
  struct Case {
    const char* name;
    std::string api_key;
    std::size_t stored_length;
  };
  const Case cases[] = {
      {"empty", "", 38},
      {"ascii", "sk-test-0123", 54},
      {"white space kept", "  padded key \t", 56},
      {"35 bytes", std::string(35, 'k'), 84},
      {"multi-byte", "密钥-🔑", 52},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto blob = encrypt_key_blob(bytes_of(c.api_key), key);
    ASSERT_TRUE(blob.has_value());
    EXPECT_EQ(blob->size(), c.api_key.size() + MIN_BLOB_SIZE);
    const std::string stored = base64url_encode(*blob);
    EXPECT_EQ(stored.size(), c.stored_length);
    const auto opened = open_stored_key(key_name, stored, key);
    ASSERT_TRUE(opened.has_value()) << opened.error().message;
    EXPECT_EQ(*opened, c.api_key);
  }
}

TEST(Vault, EncryptingTwiceUsesFreshNonces) {
  const VaultKey key = derive_vault_key(golden_identity());
  const auto first = encrypt_api_key("sk-same", key);
  const auto second = encrypt_api_key("sk-same", key);
  ASSERT_TRUE(first.has_value() && second.has_value());
  EXPECT_NE(*first, *second);
  for (const auto& stored : {*first, *second}) {
    const auto opened = open_stored_key(key_name, stored, key);
    ASSERT_TRUE(opened.has_value()) << opened.error().message;
    EXPECT_EQ(*opened, "sk-same");
  }
}

TEST(Vault, TamperedOrForeignStoredKeysFailWithTheirReason) {
  const VaultKey key = derive_vault_key(golden_identity());
  const Bytes blob = *encrypt_key_blob(bytes_of("sk-secret-value"), key);
  const auto flipped = [&](std::size_t index) {
    Bytes b = blob;
    b[index] ^= 0x01;
    return base64url_encode(b);
  };
  DeviceIdentity other_host = golden_identity();
  other_host.host_name = "host-2";
  const std::string stored = base64url_encode(blob);
  const std::string not_utf8 = base64url_encode(*encrypt_key_blob(Bytes{'o', 'k', 0xC3, 0x28}, key));

  const std::string too_short = "cloud_api_key_qwen_vl_enc decrypt failed: ciphertext too short: 27 < 28";
  const std::string gcm = "cloud_api_key_qwen_vl_enc decrypt failed: AES-GCM decrypt failed";
  struct Case {
    const char* name;
    std::string stored;
    VaultKey key;
    std::string error;
  };
  const Case cases[] = {
      {"27 bytes", base64url_encode(std::span(blob).first(27)), key, too_short},
      {"nonce bit", flipped(0), key, gcm},
      {"ciphertext bit", flipped(NONCE_SIZE + 3), key, gcm},
      {"tag bit", flipped(blob.size() - 1), key, gcm},
      {"truncated by one byte", base64url_encode(std::span(blob).first(blob.size() - 1)), key, gcm},
      {"other device", stored, derive_vault_key(other_host), gcm},
      {"padding", stored + "=", key, "cloud_api_key_qwen_vl_enc not base64url: invalid character '=' at offset 58"},
      {"inner white space", stored.substr(0, 10) + " " + stored.substr(10), key,
       "cloud_api_key_qwen_vl_enc not base64url: invalid character byte 0x20 at offset 10"},
      {"not utf8", not_utf8, key, "cloud_api_key_qwen_vl_enc not utf8: invalid UTF-8 sequence at byte offset 2"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto opened = open_stored_key(key_name, c.stored, c.key);
    ASSERT_FALSE(opened.has_value());
    EXPECT_EQ(opened.error(), (VaultError{c.error}));
  }
}

TEST(Vault, WhiteSpaceAroundAStoredKeyIsIgnored) {
  const VaultKey key = derive_vault_key(golden_identity());
  const std::string stored = base64url_encode(*encrypt_key_blob(bytes_of("sk-1"), key));
  for (const std::string& wrapped : {" " + stored + "\n", "\t" + stored, "\u3000" + stored + "\u00a0"}) {
    const auto opened = open_stored_key(key_name, wrapped, key);
    ASSERT_TRUE(opened.has_value()) << opened.error().message;
    EXPECT_EQ(*opened, "sk-1");
  }
}

TEST(Vault, BlobErrorsCarryExactTexts) {
  const VaultKey key = derive_vault_key(DeviceIdentity{});
  EXPECT_EQ(decrypt_key_blob(Bytes{}, key).error().message, "ciphertext too short: 0 < 28");
  EXPECT_EQ(decrypt_key_blob(Bytes(28, 0), key).error().message, "AES-GCM decrypt failed");
  // With no identity at all the key still works on the device that made it.
  const auto blob = encrypt_key_blob(bytes_of("k"), key);
  ASSERT_TRUE(blob.has_value());
  EXPECT_EQ(decrypt_key_blob(*blob, key).value(), bytes_of("k"));
}

}  // namespace
}  // namespace kestrova::vault
