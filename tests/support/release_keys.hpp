// A minisign key pair made for one test with the minisign tool (no password), the signing of
// files with it, and the release folders the publishing tool makes from it.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

#include "support/temp_dir.hpp"

namespace kestrova::testing {

class ReleaseKeys {
 public:
  ReleaseKeys();  // runs `minisign -G -W`

  [[nodiscard]] const std::filesystem::path& public_key_file() const { return m_public; }
  [[nodiscard]] const std::filesystem::path& secret_key_file() const { return m_secret; }
  // The public key file's text.
  [[nodiscard]] std::string public_key() const;

  // The text of the .minisig file that `minisign -S` writes for `file` with that trusted
  // comment.
  [[nodiscard]] std::string sign(const std::filesystem::path& file, const std::string& trusted_comment) const;

  // Runs tools/publish-release on `executable` into `out` for packages served under
  // `base_url`; returns the tool's exit code.
  int publish(const std::filesystem::path& executable, const std::filesystem::path& out, const std::string& base_url,
              const std::optional<std::string>& min_supported) const;

 private:
  TempDir m_dir;
  std::filesystem::path m_public, m_secret;
};

// A stand-in for a built program, stamped with `version` the way the build stamps the real
// one, `padding` bytes long at least.
[[nodiscard]] std::string fake_program(const std::string& version, std::size_t padding = 4096);

}  // namespace kestrova::testing
