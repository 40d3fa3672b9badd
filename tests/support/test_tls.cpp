/*
 * Produces an authority certificate, a server certificate and the server's key as PEM files,
 * building each certificate in stages. new_cert fills in version, serial, validity, public key and
 * common name, and make_test_certificates then sets the issuer name, adds the extensions and
 * signs. The authority is made and signed with its own key first, and the server certificate is
 * then signed with the authority's key. Any failure throws std::runtime_error through require, and
 * the unique_ptr holders free keys, certificates and open files on the way out.
 */
#include "support/test_tls.hpp"

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <cstdio>
#include <memory>
#include <stdexcept>
#include <string>

namespace kestrova::testing {
namespace {

struct KeyDeleter {
  void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
};
struct CertDeleter {
  void operator()(X509* cert) const { X509_free(cert); }
};
// Lets write_pem close the file on every way out, including when require throws.
struct FileDeleter {
  void operator()(std::FILE* file) const { std::fclose(file); }
};
using Key = std::unique_ptr<EVP_PKEY, KeyDeleter>;
using Cert = std::unique_ptr<X509, CertDeleter>;

void require(bool ok, const char* what) {
  if (!ok) throw std::runtime_error(std::string("test certificates: ") + what);
}

Key new_key() {
  Key key(EVP_EC_gen("P-256"));
  require(key != nullptr, "key generation");
  return key;
}

void add_extension(X509* cert, X509* issuer, int nid, const char* value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
  require(ext != nullptr, "extension");
  // The result is kept so the extension is freed before require may throw.
  const int added = X509_add_ext(cert, ext, -1);
  X509_EXTENSION_free(ext);
  require(added == 1, "adding an extension");
}

// Leaves the issuer name unset and the certificate unsigned; the caller does both, signing last
// since the signature covers every earlier field.
Cert new_cert(EVP_PKEY* key, const char* common_name, long serial) {
  Cert cert(X509_new());
  require(cert != nullptr, "certificate");
  X509_set_version(cert.get(), 2);
  ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), serial);
  X509_gmtime_adj(X509_getm_notBefore(cert.get()), -3600);
  // From an hour before now until 24 * 3600 = 86400 seconds, one day, after it.
  X509_gmtime_adj(X509_getm_notAfter(cert.get()), 24 * 3600);
  X509_set_pubkey(cert.get(), key);
  X509_NAME* name = X509_get_subject_name(cert.get());
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(common_name), -1, -1, 0);
  return cert;
}

void write_pem(const std::filesystem::path& path, auto writer) {
  std::unique_ptr<std::FILE, FileDeleter> file(std::fopen(path.c_str(), "wb"));
  require(file != nullptr, "opening a PEM file");
  require(writer(file.get()) == 1, "writing a PEM file");
}

}  // namespace

TestCertificates make_test_certificates(const std::filesystem::path& folder) {
  const Key ca_key = new_key();
  const Cert ca = new_cert(ca_key.get(), "kestrova test authority", 1);
  // Self-issued: the authority names itself as issuer.
  X509_set_issuer_name(ca.get(), X509_get_subject_name(ca.get()));
  add_extension(ca.get(), ca.get(), NID_basic_constraints, "critical,CA:TRUE");
  add_extension(ca.get(), ca.get(), NID_key_usage, "critical,keyCertSign,cRLSign");
  add_extension(ca.get(), ca.get(), NID_subject_key_identifier, "hash");
  require(X509_sign(ca.get(), ca_key.get(), EVP_sha256()) > 0, "signing the authority");

  const Key server_key = new_key();
  const Cert server = new_cert(server_key.get(), "127.0.0.1", 2);
  // The issuer name must equal the authority's subject name for a client to link the two
  // certificates.
  X509_set_issuer_name(server.get(), X509_get_subject_name(ca.get()));
  add_extension(server.get(), ca.get(), NID_basic_constraints, "critical,CA:FALSE");
  add_extension(server.get(), ca.get(), NID_key_usage, "critical,digitalSignature");
  add_extension(server.get(), ca.get(), NID_ext_key_usage, "serverAuth");
  add_extension(server.get(), ca.get(), NID_subject_alt_name, "IP:127.0.0.1,DNS:localhost");
  add_extension(server.get(), ca.get(), NID_authority_key_identifier, "keyid:always");
  require(X509_sign(server.get(), ca_key.get(), EVP_sha256()) > 0, "signing the server certificate");

  TestCertificates out{folder / "test-ca.pem", folder / "server.pem", folder / "server.key"};
  write_pem(out.ca_file, [&](std::FILE* f) { return PEM_write_X509(f, ca.get()); });
  write_pem(out.cert_file, [&](std::FILE* f) { return PEM_write_X509(f, server.get()); });
  write_pem(out.key_file, [&](std::FILE* f) {
    return PEM_write_PrivateKey(f, server_key.get(), nullptr, nullptr, 0, nullptr, nullptr);
  });
  return out;
}

}  // namespace kestrova::testing
