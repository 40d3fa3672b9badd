// minisign verification against signatures made by the minisign tool itself.
#include "infra/update/minisign.hpp"

#include <gtest/gtest.h>

#include <sodium.h>

#include "core/text.hpp"
#include "support/release_site.hpp"
#include "support/temp_dir.hpp"

namespace kestrova::update {
namespace {

using testing::ReleaseKeys;
using testing::TempDir;

// Views the text as bytes for the verifier and the hasher.
std::span<const std::uint8_t> bytes_of(const std::string& text) { return text::as_bytes(text); }

std::string base64(const std::string& text) {
  // sodium_base64_encoded_len counts a terminating NUL, which sodium_bin2base64 writes; the resize
  // drops it so the result is the bare base64 text.
  std::string out(sodium_base64_encoded_len(text.size(), sodium_base64_VARIANT_ORIGINAL), '\0');
  sodium_bin2base64(out.data(), out.size(), reinterpret_cast<const unsigned char*>(text.data()), text.size(),
                    sodium_base64_VARIANT_ORIGINAL);
  out.resize(out.size() - 1);
  return out;
}

// The lines of a text, to change one of a signature's.
std::vector<std::string> lines(const std::string& text) {
  // A last line with no newline after it is not returned.
  std::vector<std::string> out;
  std::size_t start = 0;
  for (std::size_t nl; (nl = text.find('\n', start)) != std::string::npos; start = nl + 1) {
    out.push_back(text.substr(start, nl - start));
  }
  return out;
}

std::string joined(const std::vector<std::string>& parts) {
  // Ends every part with a newline, so joined(lines(t)) gives back t whenever t ends in one.
  std::string out;
  for (const auto& part : parts) out += part + "\n";
  return out;
}

class Minisign : public ::testing::Test {
 protected:
  // Members are built first, in declaration order, so m_file can use m_dir and m_content exists
  // before the constructor writes it. The signature carries the trusted comment the tests read
  // back.
  Minisign() {
    testing::write_file(m_file, m_content);
    m_signature = m_keys.sign(m_file, "version:1.0.0 target:linux-x86_64");
  }

  MinisignPublicKey key() const {
    // EXPECT rather than ASSERT, because ASSERT cannot be used in a function that returns a value.
    // On failure a default key is returned, so the calling test still fails on a mismatch.
    auto key = parse_minisign_public_key(m_keys.public_key());
    EXPECT_TRUE(key) << key.error();
    return key ? *key : MinisignPublicKey{};
  }

  std::expected<void, std::string> verify(const std::string& signature, const std::string& content) const {
    auto parsed = parse_minisign_signature(signature);
    // A signature that does not parse reports the parser's own text, which the tampering cases
    // expect word for word.
    if (!parsed) return std::unexpected(parsed.error());
    return verify_minisign(key(), *parsed, bytes_of(content));
  }

  TempDir m_dir;
  ReleaseKeys m_keys;
  std::filesystem::path m_file = m_dir / "package";
  std::string m_content = testing::fake_program("1.0.0", 100000);
  std::string m_signature;
};

TEST_F(Minisign, KeyInEveryForm) {
  const std::string file = m_keys.public_key();
  // The second line of the key file holds the key itself. It is tried with and without its
  // newline, alongside the whole file and its base64 form.
  const auto line = lines(file).at(1);
  for (const std::string& form : {file, base64(file), line, line + "\n"}) {
    SCOPED_TRACE(form);
    auto parsed = parse_minisign_public_key(form);
    ASSERT_TRUE(parsed) << parsed.error();
    EXPECT_EQ(parsed->key_id, key().key_id);
    EXPECT_EQ(parsed->key, key().key);
  }
  // The key id as minisign prints it in the key file's comment.
  EXPECT_NE(file.find("minisign public key " + key_id_text(key().key_id)), std::string::npos) << file;

  // Empty text, a truncated key, a comment with no key line, and base64 of a file whose key line
  // is not base64 must all be refused.
  for (const std::string& bad : {std::string(), std::string("RWQ"), std::string("untrusted comment: x\n"),
                                 base64("untrusted comment: x\nnot base64!\n")}) {
    SCOPED_TRACE(bad);
    EXPECT_FALSE(parse_minisign_public_key(bad));
  }
}

TEST_F(Minisign, TheBuildsReleaseKeyParses) {
  // Reads the key the build embeds from the source tree and trims the white space around it before
  // parsing.
  const std::string embedded = testing::read_file(std::string(KESTROVA_SOURCE_DIR) + "/keys/release.pub.b64");
  auto parsed = parse_minisign_public_key(text::trim(embedded));
  ASSERT_TRUE(parsed) << parsed.error();
  EXPECT_EQ(key_id_text(parsed->key_id), "A5EFC61A854C9658");
}

TEST(MinisignKeyId, PrintedAsTheToolPrintsIt) {
  struct Case {
    std::array<std::uint8_t, 8> id;  // as stored: first byte lowest
    const char* text;
  } cases[] = {
      {{0x58, 0x96, 0x4C, 0x85, 0x1A, 0xC6, 0xEF, 0xA5}, "A5EFC61A854C9658"},
      {{0xFE, 0x3D, 0x15, 0x11, 0x3B, 0x14, 0xCE, 0x08}, "8CE143B11153DFE"},
      {{0x01, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00}, "1"},
      {{0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00}, "0"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(key_id_text(c.id), c.text);
  }
}

TEST_F(Minisign, AcceptsTheSignedFileAndStreamingHashMatches) {
  EXPECT_TRUE(verify(m_signature, m_content));
  // pieces gets the file in 777-byte slices, which do not divide 100000, so the streaming hash is
  // fed slices that end off any round boundary and a shorter last one.
  Blake2b512 whole, pieces;
  whole.update(bytes_of(m_content));
  for (std::size_t at = 0; at < m_content.size(); at += 777) {
    pieces.update(bytes_of(m_content.substr(at, 777)));
  }
  auto signature = parse_minisign_signature(m_signature);
  ASSERT_TRUE(signature);
  EXPECT_EQ(signature->trusted_comment, "version:1.0.0 target:linux-x86_64");
  // The streamed digest must verify against the same signature, and a digest that is not the
  // file's must not.
  EXPECT_TRUE(verify_prehashed(key(), *signature, pieces.finish()));
  EXPECT_FALSE(verify_prehashed(key(), *signature, Blake2bDigest{}));
}

TEST_F(Minisign, RefusesEveryTampering) {
  ReleaseKeys other;
  // Index 0 is the untrusted comment, 1 the signature, 2 the trusted comment and 3 the signature
  // over that comment.
  const auto signature_lines = lines(m_signature);
  auto changed_comment = signature_lines;
  changed_comment[2] = "trusted comment: version:99.0.0 target:linux-x86_64";
  auto swapped_global = signature_lines;
  // Takes the comment signature that another key made over the same comment, so only that line is
  // wrong.
  swapped_global[3] = lines(other.sign(m_file, "version:1.0.0 target:linux-x86_64")).at(3);
  std::string tampered = m_content;
  // Flips the lowest bit of the middle byte: one bit changed in 100000 bytes.
  tampered[tampered.size() / 2] ^= 0x01;
  auto legacy = signature_lines;
  {
    // The same signature line marked as the legacy form that signs the file itself.
    std::vector<unsigned char> raw(74);
    std::size_t length = 0;
    // Decodes the signature line into raw, with length taking its decoded size. Setting the second
    // byte to 'd' marks the legacy form, while every other byte stays as signed.
    ASSERT_EQ(sodium_base642bin(raw.data(), raw.size(), signature_lines[1].data(), signature_lines[1].size(), nullptr,
                                &length, nullptr, sodium_base64_VARIANT_ORIGINAL),
              0);
    raw[1] = 'd';
    legacy[1] = base64(std::string(raw.begin(), raw.end()));
  }

  struct Case {
    std::string name, signature, content, error;
  };
  // A shorter file fails just like a changed byte. Another key's signature names both ids, the
  // signature's first and then the trusted one. Three lines, or no text at all, fail in parsing.
  const Case cases[] = {
      {"a changed byte", m_signature, tampered, "the file does not match its signature"},
      {"a shorter file", m_signature, m_content.substr(0, m_content.size() - 1),
       "the file does not match its signature"},
      {"another key", other.sign(m_file, "version:1.0.0 target:linux-x86_64"), m_content,
       "signature made with another key (key id " + key_id_text(parse_minisign_public_key(other.public_key())->key_id) +
           ", trusted key id " + key_id_text(key().key_id) + ")"},
      {"a changed trusted comment", joined(changed_comment), m_content,
       "the trusted comment does not match its signature"},
      {"the comment signature of another key", joined(swapped_global), m_content,
       "the trusted comment does not match its signature"},
      {"the legacy form", joined(legacy), m_content,
       "invalid signature: legacy signatures of the whole file are not accepted"},
      {"three lines", joined({signature_lines[0], signature_lines[1], signature_lines[2]}), m_content,
       "invalid signature: not a minisign signature"},
      {"no signature", "", m_content, "invalid signature: not a minisign signature"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto verified = verify(c.signature, c.content);
    // ASSERT, because error() may only be read from a failed result.
    ASSERT_FALSE(verified);
    EXPECT_EQ(verified.error(), c.error);
  }
}

}  // namespace
}  // namespace kestrova::update
