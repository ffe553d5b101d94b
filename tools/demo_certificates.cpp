/*
 * Makes a short-lived certificate authority and a server certificate for the local machine, and
 * writes them as PEM files for a TLS server and a client that trusts the authority. Both
 * certificates go through the same steps: a key, the basic fields, the extensions, then the
 * signature, which must come last because it covers the rest. The authority is finished first,
 * since the server certificate takes its issuer name and key identifier from it. Any failure ends
 * the work with a message and no result.
 */
#include "demo_certificates.h"

#include <fcntl.h>
#include <openssl/bn.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <unistd.h>

#include <cstdio>
#include <memory>

namespace qvtool {
namespace {

struct KeyDeleter {
  void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
};
struct CertDeleter {
  void operator()(X509* cert) const { X509_free(cert); }
};
using Key = std::unique_ptr<EVP_PKEY, KeyDeleter>;
using Cert = std::unique_ptr<X509, CertDeleter>;

// Takes one code off OpenSSL's error queue, the oldest. With an empty queue the text is just
// `what`.
std::string openSSLError(const char* what) {
  std::string text = what;
  if (unsigned long code = ERR_get_error(); code != 0) {
    char buffer[256];
    ERR_error_string_n(code, buffer, sizeof buffer);
    text += std::string(": ") + buffer;
  }
  return text;
}

bool addExtension(X509* cert, X509* issuer, int nid, const char* value) {
  // The context supplies the keys for computed values: "hash" needs the subject's public key
  // already set, and "keyid:always" needs the issuer to have its key identifier already.
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  X509_EXTENSION* extension = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
  if (extension == nullptr) return false;
  // X509_add_ext stores a copy, so the extension is freed here whether or not it was added.
  const bool added = X509_add_ext(cert, extension, -1) == 1;
  X509_EXTENSION_free(extension);
  return added;
}

// A certificate for `key`, valid from an hour ago for a day, with a random serial number.
Cert makeCertificate(EVP_PKEY* key, const char* commonName, X509* issuer) {
  Cert cert(X509_new());
  if (!cert) return nullptr;
  unsigned char serial[16];
  if (RAND_bytes(serial, sizeof serial) != 1) return nullptr;
  // A first byte of 0xFF becomes 0x7F, so the encoded number needs no leading zero byte and stays
  // within 16 bytes.
  serial[0] &= 0x7F;  // positive
  BIGNUM* number = BN_bin2bn(serial, sizeof serial, nullptr);
  const bool serialSet = number != nullptr && BN_to_ASN1_INTEGER(number, X509_get_serialNumber(cert.get())) != nullptr;
  BN_free(number);
  // Versions count from 0, so 2 means X.509 v3, the version that allows extensions.
  if (!serialSet || X509_set_version(cert.get(), 2) != 1 ||
      X509_gmtime_adj(X509_getm_notBefore(cert.get()), -3600) == nullptr ||
      X509_gmtime_adj(X509_getm_notAfter(cert.get()), 24 * 3600) == nullptr || X509_set_pubkey(cert.get(), key) != 1)
    return nullptr;
  // Points into the certificate: edited in place and not freed. Without an issuer the same name is
  // used for both, which makes the certificate self-issued.
  X509_NAME* name = X509_get_subject_name(cert.get());
  if (X509_NAME_add_entry_by_txt(name, "O", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("qvcore demo"), -1, -1,
                                 0) != 1 ||
      X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(commonName), -1, -1,
                                 0) != 1 ||
      X509_set_issuer_name(cert.get(), issuer != nullptr ? X509_get_subject_name(issuer) : name) != 1)
    return nullptr;
  return cert;
}

bool writePem(const std::string& path, mode_t mode, const auto& write) {
  // O_EXCL refuses an existing file, so each directory can be used once. The mode applies from
  // creation, so the key is at no time open to other users.
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, mode);
  if (fd < 0) return false;
  FILE* file = ::fdopen(fd, "w");
  if (file == nullptr) {
    ::close(fd);
    return false;
  }
  const bool written = write(file);
  // fsync sees only what has left the stdio buffer, so fflush comes first. Below, fclose stands
  // first so that the file is closed even after a failed write.
  const bool flushed = std::fflush(file) == 0 && ::fsync(fd) == 0;
  return std::fclose(file) == 0 && written && flushed;
}

}  // namespace

std::optional<DemoCertificates> makeDemoCertificates(const std::string& directory, std::string* error) {
  auto fail = [&](const std::string& message) -> std::optional<DemoCertificates> {
    if (error != nullptr) *error = message;
    return std::nullopt;
  };
  Key caKey(EVP_EC_gen("P-256"));
  Key serverKey(EVP_EC_gen("P-256"));
  if (!caKey || !serverKey) return fail(openSSLError("key generation"));

  Cert ca = makeCertificate(caKey.get(), "qvcore demo CA", nullptr);
  // pathlen:0 lets this authority sign server certificates but no further authority. X509_sign
  // returns the signature's size, hence the test for more than 0.
  if (!ca || !addExtension(ca.get(), ca.get(), NID_basic_constraints, "critical,CA:TRUE,pathlen:0") ||
      !addExtension(ca.get(), ca.get(), NID_key_usage, "critical,keyCertSign,cRLSign") ||
      !addExtension(ca.get(), ca.get(), NID_subject_key_identifier, "hash") ||
      X509_sign(ca.get(), caKey.get(), EVP_sha256()) <= 0)
    return fail(openSSLError("CA certificate"));

  Cert server = makeCertificate(serverKey.get(), "127.0.0.1", ca.get());
  if (!server || !addExtension(server.get(), ca.get(), NID_basic_constraints, "critical,CA:FALSE") ||
      !addExtension(server.get(), ca.get(), NID_key_usage, "critical,digitalSignature") ||
      !addExtension(server.get(), ca.get(), NID_ext_key_usage, "serverAuth") ||
      !addExtension(server.get(), ca.get(), NID_authority_key_identifier, "keyid:always") ||
      !addExtension(server.get(), ca.get(), NID_subject_alt_name, "IP:127.0.0.1,DNS:localhost") ||
      X509_sign(server.get(), caKey.get(), EVP_sha256()) <= 0)
    return fail(openSSLError("server certificate"));

  // The authority's private key is not written. It is freed on return, so nothing more can be
  // signed with it.
  DemoCertificates files{directory + "/demo-ca.pem", directory + "/collector.pem", directory + "/collector-key.pem"};
  if (!writePem(files.caPath, 0644, [&](FILE* f) { return PEM_write_X509(f, ca.get()) == 1; }) ||
      !writePem(files.certificatePath, 0644, [&](FILE* f) { return PEM_write_X509(f, server.get()) == 1; }) ||
      !writePem(files.keyPath, 0600, [&](FILE* f) {
        // Without a cipher the key is stored unencrypted, which is why its file has mode 0600.
        return PEM_write_PrivateKey(f, serverKey.get(), nullptr, nullptr, 0, nullptr, nullptr) == 1;
      }))
    return fail("cannot write the certificates into " + directory);
  return files;
}

}  // namespace qvtool
