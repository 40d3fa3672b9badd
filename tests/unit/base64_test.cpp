// The strict reading of a screenshot's base64: what it accepts stands for the bytes that encode
// to exactly that text, and each fault is named at the first place it can be seen, wherever in
// a long text it lies.
#include "infra/ocr/base64.hpp"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

namespace kestrova::ocr {
namespace {

// Seed 18 fixes the random bytes, so every run checks the same 201 inputs, of lengths 0 to 200.
TEST(Base64, AcceptsTheCanonicalTextOfEveryLength) {
  std::mt19937 random(18);
  for (std::size_t n = 0; n <= 200; ++n) {
    SCOPED_TRACE(n);
    std::vector<std::uint8_t> bytes(n);
    for (auto& b : bytes) b = static_cast<std::uint8_t>(random());
    const std::string text = encode_base64(bytes);
    ASSERT_EQ(text.size(), base64_length_for(n));
    const auto image = read_base64_strict(text);
    ASSERT_TRUE(image) << image.error();
    EXPECT_EQ(image->byte_count, n);
    // The same data pointer shows that the result's text refers into the caller's string rather
    // than holding a copy.
    EXPECT_EQ(image->text.data(), text.data());
    EXPECT_EQ(image->text.size(), text.size());
  }
}

// Replaces exactly one byte, so the length stays a multiple of 4 and the fault reported is about
// that byte, not the length.
std::string with_byte_at(std::string text, std::size_t offset, char byte) {
  text.replace(offset, 1, 1, byte);
  return text;
}

TEST(Base64, NamesTheFirstFault) {
  const std::string long_text(4 * 100, 'A');  // several of the reader's blocks and a rest
  struct Case {
    const char* name;
    std::string text;
    std::string want;
  };
  // The length is checked before any byte, so "!!!!!" is named for its length 5, not for its first
  // byte. "AB==" fails because two symbols carry 12 bits and only 8 make a byte: B is 000001, so
  // the 4 bits left over are not zero.
  const Case cases[] = {
      {"a length that is not a multiple of 4", "iVBORw0KGgo", "invalid length 11 (not a multiple of 4)"},
      {"the length before any byte", "!!!!!", "invalid length 5 (not a multiple of 4)"},
      {"a line break", "iVBO\nw0KGgo=", "invalid byte 0x0a at offset 4"},
      {"a space", "iVBO w0KGgo=", "invalid byte 0x20 at offset 4"},
      {"a NUL", std::string("iVBO\0w0KGgo=", 12), "invalid byte 0x00 at offset 4"},
      {"the URL-safe alphabet", "iV_ORw0KGgo=", "invalid byte 0x5f at offset 2"},
      {"padding inside", "iV=ORw0KGgo=", "invalid padding at offset 2"},
      {"only padding", "====", "invalid padding at offset 0"},
      {"three padding signs", "A===", "invalid padding at offset 1"},
      {"bits left after two symbols", "AB==", "invalid last symbol at offset 1"},
      {"bits left after three symbols", "AAB=", "invalid last symbol at offset 2"},
      {"a fault in the first block", with_byte_at(long_text, 0, '.'), "invalid byte 0x2e at offset 0"},
      {"the last byte of a block", with_byte_at(long_text, 63, '.'), "invalid byte 0x2e at offset 63"},
      {"the first byte of the next block", with_byte_at(long_text, 64, '.'), "invalid byte 0x2e at offset 64"},
      {"the first of two faults in one block", with_byte_at(with_byte_at(long_text, 100, '='), 90, '#'),
       "invalid byte 0x23 at offset 90"},
      {"padding in a later block", with_byte_at(long_text, 200, '='), "invalid padding at offset 200"},
      {"a fault in the rest after the blocks", with_byte_at(long_text, 399, '*'), "invalid byte 0x2a at offset 399"},
      {"a fault before the padding", with_byte_at(long_text.substr(0, 398) + "==", 397, '-'),
       "invalid byte 0x2d at offset 397"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto image = read_base64_strict(c.text);
    // ASSERT stops at a wrongly accepted text, where error() would have no error to give.
    ASSERT_FALSE(image);
    EXPECT_EQ(image.error(), c.want);
  }
  // Empty text is accepted with no bytes. 398 A's and "==" make 100 groups of four: 99 full ones
  // give 297 bytes and "AA==" gives one more, 298.
  EXPECT_EQ(read_base64_strict("").value().byte_count, 0u);
  EXPECT_EQ(read_base64_strict(long_text.substr(0, 398) + "==").value().byte_count, 298u);
}

}  // namespace
}  // namespace kestrova::ocr
