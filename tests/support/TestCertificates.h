#pragma once
// Certificates for TLS tests, made fresh by the test with OpenSSL: a certificate authority and
// a server certificate it signed, as PEM files in a temporary directory that is removed with
// the object.
//
//   qvtest::TestCertificates certs;                     // SAN IP:127.0.0.1, DNS:localhost
//   qvtest::TestHTTPServer server(certs);               // HTTPS on 127.0.0.1
//   QVCurlHTTPClient::Options options;
//   options.caBundlePath = certs.caPath();              // trust the test CA
//
// Nothing here is trusted by the system: a client that is not told about caPath() refuses the
// server. Keys are EC P-256; certificates are valid from an hour ago for a day.
#include <string>
#include <vector>

namespace qvtest {

class TestCertificates {
 public:
  // `names` are the server certificate's subject alternative names: IP addresses become IP
  // entries, anything else a DNS entry. Aborts the test program when OpenSSL fails.
  explicit TestCertificates(std::vector<std::string> names = {"127.0.0.1", "localhost"});
  // Self-signed: the server certificate is its own issuer, with no authority above it, and
  // caPath() names that certificate itself (the bundle of a client that pins it).
  struct SelfSigned {};
  TestCertificates(SelfSigned, std::vector<std::string> names = {"127.0.0.1", "localhost"});
  ~TestCertificates();
  TestCertificates(const TestCertificates&) = delete;
  TestCertificates& operator=(const TestCertificates&) = delete;

  // The CA's certificate: the bundle a client trusts to accept the server.
  const std::string& caPath() const { return caPath_; }
  // The server's certificate and private key, for the TLS server.
  const std::string& certificatePath() const { return certificatePath_; }
  const std::string& keyPath() const { return keyPath_; }
  // The temporary directory that holds the three files.
  const std::string& directory() const { return directory_; }

 private:
  std::string directory_;
  std::string caPath_;
  std::string certificatePath_;
  std::string keyPath_;
};

}  // namespace qvtest
