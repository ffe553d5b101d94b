/*
 * Builds EC keys and X.509 certificates in memory with OpenSSL and writes them as PEM files into a
 * fresh temporary directory. Both constructors take the same path: create the directory, fix the
 * file paths, make a key, fill in a certificate, add its extensions, sign it, write the files. In
 * the form with an authority, the CA must have its name and extensions before the server
 * certificate is made, because the server certificate copies the issuer name and key identifier
 * from it. Failed checks end in die(), which aborts the process instead of throwing.
 */
#include "support/TestCertificates.h"

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <arpa/inet.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <stdexcept>
#include <string>

namespace qvtest {
namespace {

[[noreturn]] void die(const char* what) {
  std::fprintf(stderr, "TestCertificates: %s failed\n", what);
  std::abort();
}

// OpenSSL objects must go back through their own free functions, never through delete; these
// deleters let unique_ptr do that.
struct KeyDeleter {
  void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
};
struct CertDeleter {
  void operator()(X509* cert) const { X509_free(cert); }
};
using Key = std::unique_ptr<EVP_PKEY, KeyDeleter>;
using Cert = std::unique_ptr<X509, CertDeleter>;

Key makeKey() {
  Key key(EVP_EC_gen("P-256"));
  if (!key) die("EVP_EC_gen");
  return key;
}

// The context tells OpenSSL where computed values come from: "hash" uses the public key of `cert`,
// "keyid" the identifier of `issuer`. So the key must be set before this call, and the issuer
// needs its subject key identifier before "keyid:always" can work. A self-signed certificate is
// passed as its own issuer.
void addExtension(X509* cert, X509* issuer, int nid, const std::string& value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  X509_EXTENSION* extension = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value.c_str());
  if (!extension) die("X509V3_EXT_conf_nid");
  // Adds a copy at the end of the list (-1), so the original still belongs to this function and is
  // freed below.
  if (X509_add_ext(cert, extension, -1) != 1) die("X509_add_ext");
  X509_EXTENSION_free(extension);
}

// A certificate for `key` named `commonName`, signed by `issuerKey` (itself when issuer is null).
Cert makeCertificate(EVP_PKEY* key, const std::string& commonName, X509* issuer, EVP_PKEY* issuerKey, long serial) {
  Cert cert(X509_new());
  if (!cert) die("X509_new");
  // X.509 counts versions from zero: 2 means version 3, the version that may carry extensions.
  X509_set_version(cert.get(), 2);
  ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), serial);
  // Offsets are seconds from now. The start lies an hour back, so a clock that runs slightly
  // behind does not find the certificate not yet valid.
  X509_gmtime_adj(X509_getm_notBefore(cert.get()), -3600);
  X509_gmtime_adj(X509_getm_notAfter(cert.get()), 24 * 3600);
  X509_set_pubkey(cert.get(), key);
  X509_NAME* name = X509_get_subject_name(cert.get());
  X509_NAME_add_entry_by_txt(name, "O", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("QVCore tests"), -1, -1,
                             0);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(commonName.c_str()), -1,
                             -1, 0);
  // The issuer name is copied here. For a self-signed certificate both entries must therefore be
  // in `name` already, or subject and issuer would differ.
  X509_set_issuer_name(cert.get(), issuer ? X509_get_subject_name(issuer) : name);
  return cert;
}

// Must come after the last addExtension(): the signature covers the extensions, so a later change
// would invalidate it. X509_sign returns the signature's size, and zero when it fails.
void sign(X509* cert, EVP_PKEY* key) {
  if (X509_sign(cert, key, EVP_sha256()) <= 0) die("X509_sign");
}

void writeFile(const std::string& path, auto&& write) {
  FILE* file = std::fopen(path.c_str(), "w");
  if (!file) die("fopen");
  if (!write(file)) die("PEM_write");
  std::fclose(file);
}

bool isIPAddress(const std::string& text) {
  // Sixteen bytes hold either form: inet_pton writes 4 for IPv4 and 16 for IPv6. A name such as
  // "localhost" parses as neither and becomes a DNS entry.
  unsigned char buffer[16];
  return inet_pton(AF_INET, text.c_str(), buffer) == 1 || inet_pton(AF_INET6, text.c_str(), buffer) == 1;
}

// "IP:127.0.0.1,DNS:localhost" for the subject alternative names extension.
std::string alternativeNames(const std::vector<std::string>& names) {
  std::string alternatives;
  for (const std::string& entry : names) {
    if (!alternatives.empty()) alternatives += ",";
    alternatives += (isIPAddress(entry) ? "IP:" : "DNS:") + entry;
  }
  return alternatives;
}

}  // namespace

TestCertificates::TestCertificates(std::vector<std::string> names) {
  std::string pattern = (std::filesystem::temp_directory_path() / "qvtest-certs-XXXXXX").string();
  // mkdtemp replaces the X characters in place, so `pattern` holds the real directory name
  // afterwards.
  if (!mkdtemp(pattern.data())) die("mkdtemp");
  directory_ = pattern;
  caPath_ = directory_ + "/ca.pem";
  certificatePath_ = directory_ + "/server.pem";
  keyPath_ = directory_ + "/server-key.pem";

  Key caKey = makeKey();
  Cert ca = makeCertificate(caKey.get(), "QVCore test CA", nullptr, caKey.get(), 1);
  addExtension(ca.get(), ca.get(), NID_basic_constraints, "critical,CA:TRUE");
  addExtension(ca.get(), ca.get(), NID_key_usage, "critical,keyCertSign,cRLSign");
  // The server's authority key identifier below is read from this extension, so it has to be on
  // the CA first.
  addExtension(ca.get(), ca.get(), NID_subject_key_identifier, "hash");
  sign(ca.get(), caKey.get());

  const std::string alternatives = alternativeNames(names);
  Key serverKey = makeKey();
  Cert server = makeCertificate(serverKey.get(), names.empty() ? "server" : names.front(), ca.get(), caKey.get(), 2);
  addExtension(server.get(), ca.get(), NID_basic_constraints, "critical,CA:FALSE");
  addExtension(server.get(), ca.get(), NID_key_usage, "critical,digitalSignature,keyEncipherment");
  addExtension(server.get(), ca.get(), NID_ext_key_usage, "serverAuth");
  addExtension(server.get(), ca.get(), NID_authority_key_identifier, "keyid:always");
  if (!alternatives.empty()) addExtension(server.get(), ca.get(), NID_subject_alt_name, alternatives);
  sign(server.get(), caKey.get());

  writeFile(caPath_, [&](FILE* f) { return PEM_write_X509(f, ca.get()) == 1; });
  writeFile(certificatePath_, [&](FILE* f) { return PEM_write_X509(f, server.get()) == 1; });
  writeFile(keyPath_, [&](FILE* f) {
    // Without a cipher the key is written unencrypted, so the server can load it with no
    // passphrase.
    return PEM_write_PrivateKey(f, serverKey.get(), nullptr, nullptr, 0, nullptr, nullptr) == 1;
  });
}

TestCertificates::TestCertificates(SelfSigned, std::vector<std::string> names) {
  std::string pattern = (std::filesystem::temp_directory_path() / "qvtest-certs-XXXXXX").string();
  if (!mkdtemp(pattern.data())) die("mkdtemp");
  directory_ = pattern;
  caPath_ = directory_ + "/server.pem";
  certificatePath_ = caPath_;
  keyPath_ = directory_ + "/server-key.pem";

  const std::string alternatives = alternativeNames(names);
  Key key = makeKey();
  // A null issuer makes the certificate's own subject its issuer, and the same key signs it below.
  Cert server = makeCertificate(key.get(), names.empty() ? "server" : names.front(), nullptr, key.get(), 3);
  addExtension(server.get(), server.get(), NID_ext_key_usage, "serverAuth");
  addExtension(server.get(), server.get(), NID_subject_key_identifier, "hash");
  if (!alternatives.empty()) addExtension(server.get(), server.get(), NID_subject_alt_name, alternatives);
  sign(server.get(), key.get());
  writeFile(certificatePath_, [&](FILE* f) { return PEM_write_X509(f, server.get()) == 1; });
  writeFile(keyPath_, [&](FILE* f) {
    return PEM_write_PrivateKey(f, key.get(), nullptr, nullptr, 0, nullptr, nullptr) == 1;
  });
}

TestCertificates::~TestCertificates() {
  // The error_code overload reports a failed removal without throwing, which would end the program
  // from a destructor.
  std::error_code ignored;
  std::filesystem::remove_all(directory_, ignored);
}

}  // namespace qvtest
