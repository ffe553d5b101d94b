#pragma once
// Debian's nginx on 127.0.0.1 for tests whose answer a real server must decide (its own
// conditional answers, its redirects), started by the test in a temporary prefix and stopped
// with the object.
//
//   qvtest::Nginx nginx(R"(
//     location /mobile/ { root $ROOT; }
//     location = /moved { return 307 $URL/target; }
//   )");
//   nginx.writeFile("mobile/12/3/conf.json", "{}");
//   ... GET nginx.url("/mobile/12/3/conf.json") ...
//
// - The text given is placed inside one `server { listen 127.0.0.1:<port>; ... }` block. In it,
//   `$ROOT` stands for the document root (a fresh temporary directory; writeFile() puts files
//   there) and `$URL` for "http://127.0.0.1:<port>". Other `$` texts are nginx's own variables.
// - With certificates, the server speaks TLS with the server certificate of `certificates`.
// - nginx runs in the foreground as one process (no master, no workers), so no user switch
//   happens and the test's files are readable as they are. It logs to <prefix>/error.log.
// - A missing nginx binary or a server that does not come up fails the test with what nginx
//   printed (scripts/install-deps.sh installs it).
#include "support/TestCertificates.h"

#include <memory>
#include <string>

namespace qvtest {

class ChildProcess;

class Nginx {
 public:
  explicit Nginx(const std::string& serverConfig);
  Nginx(const std::string& serverConfig, const TestCertificates& certificates);
  ~Nginx();
  Nginx(const Nginx&) = delete;
  Nginx& operator=(const Nginx&) = delete;

  // False when nginx could not be started; the reason has been reported as a test failure.
  bool running() const { return port_ > 0; }
  int port() const { return port_; }
  // "http://127.0.0.1:<port><path>" (https with certificates).
  std::string url(const std::string& path = "/") const;
  // The document root ($ROOT in the configuration).
  const std::string& root() const { return root_; }
  // Writes `contents` to `relativePath` under the document root, making its directories; with
  // `modifiedTime` (seconds since the epoch) sets the file's modification time, which nginx
  // sends as Last-Modified.
  void writeFile(const std::string& relativePath, const std::string& contents, long long modifiedTime = -1) const;
  // Everything nginx wrote to its error log so far.
  std::string errorLog() const;

 private:
  void start(const std::string& serverConfig, const TestCertificates* certificates);

  std::string prefix_;
  std::string root_;
  int port_ = -1;
  bool tls_ = false;
  std::unique_ptr<ChildProcess> process_;
};

}  // namespace qvtest
