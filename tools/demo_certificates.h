#pragma once
// The demo's TLS set-up: a certificate authority made at start and a server certificate it
// signs for 127.0.0.1 and localhost, written as PEM files into a directory the demo owns. The
// CA's private key never leaves memory and is gone when the call returns, so the CA can vouch
// for nothing but this one server; the server key is written with mode 0600.
#include <optional>
#include <string>

namespace qvtool {

struct DemoCertificates {
  std::string caPath;           // the bundle the app trusts
  std::string certificatePath;  // the server's certificate
  std::string keyPath;          // the server's private key
};

// Writes the three files into `directory`; std::nullopt (and `*error`) when OpenSSL or a write
// fails.
std::optional<DemoCertificates> makeDemoCertificates(const std::string& directory, std::string* error);

}  // namespace qvtool
