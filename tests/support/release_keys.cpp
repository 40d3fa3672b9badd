#include "support/release_keys.hpp"

#include <stdexcept>

#include "support/process.hpp"

namespace kestrova::testing {

// m_dir is declared before the paths, so it already exists when they are built from it.
ReleaseKeys::ReleaseKeys() : m_public(m_dir / "release.pub"), m_secret(m_dir / "release.key") {
  auto made = run_process("/usr/bin/minisign", {"-G", "-W", "-p", m_public.string(), "-s", m_secret.string()});
  if (made.exit_code != 0) throw std::runtime_error("minisign -G failed: " + made.err);
}

std::string ReleaseKeys::public_key() const { return read_file(m_public); }

std::string ReleaseKeys::sign(const std::filesystem::path& file, const std::string& trusted_comment) const {
  const std::filesystem::path signature = file.string() + ".minisig";
  auto signed_file = run_process("/usr/bin/minisign", {"-S", "-s", m_secret.string(), "-m", file.string(), "-x",
                                                      signature.string(), "-t", trusted_comment});
  if (signed_file.exit_code != 0) throw std::runtime_error("minisign -S failed: " + signed_file.err);
  return read_file(signature);
}

int ReleaseKeys::publish(const std::filesystem::path& executable, const std::filesystem::path& out,
                         const std::string& base_url, const std::optional<std::string>& min_supported) const {
  std::vector<std::string> args{std::string(KESTROVA_SOURCE_DIR) + "/tools/publish-release",
                                "--executable",
                                executable.string(),
                                "--secret-key",
                                m_secret.string(),
                                "--base-url",
                                base_url,
                                "--out",
                                out.string()};
  if (min_supported) {
    args.push_back("--min-supported");
    args.push_back(*min_supported);
  }
  auto published = run_process("/usr/bin/python3", args);
  // A failed publish prints the tool's standard error but throws nothing, so a test can expect a
  // non-zero code.
  if (published.exit_code != 0) std::fprintf(stderr, "publish-release: %s\n", published.err.c_str());
  return published.exit_code;
}

std::string fake_program(const std::string& version, std::size_t padding) {
  std::string bytes = "#!/bin/sh\necho kestrova " + version + "\nexit 0\n";
  // The marker starts with a NUL byte, so its length of 26 is given outright; without it the
  // string would stop at the NUL and be empty.
  bytes += std::string("\0kestrova-package-version=", 26) + version + std::string(1, '\0');
  // Fills with a, b, … z, a, … up to `padding` bytes; a stamp that is already that long gets no
  // filler.
  for (std::size_t i = 0; bytes.size() < padding; ++i) bytes += static_cast<char>('a' + i % 26);
  return bytes;
}

}  // namespace kestrova::testing
