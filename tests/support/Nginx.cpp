/*
 * Runs a real nginx as a child process for one test, with its configuration, logs, temporary files
 * and document root all under one mkdtemp directory. Both constructors hand over to start(), which
 * fills the placeholders in the caller's server text, writes nginx.conf, launches the binary and
 * polls the port until a connection succeeds. Only then is port_ set, which running() and url()
 * build on. Failures are recorded as non-fatal gtest failures, so the test goes on and has to
 * check running() itself. The destructor stops the process before it deletes the directory.
 */
#include "support/Nginx.h"

#include "support/ChildProcess.h"
#include "support/TestHTTPServer.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

namespace qvtest {
namespace {

const char* nginxBinary() {
  for (const char* candidate : {"/usr/sbin/nginx", "/usr/bin/nginx"}) {
    if (::access(candidate, X_OK) == 0) return candidate;
  }
  return nullptr;
}

void replaceAll(std::string& text, const std::string& from, const std::string& to) {
  // The search resumes behind the inserted text, so a replacement that contains the searched text
  // is not expanded again. The searched text must not be empty, since an empty one matches at
  // every position and the loop would not end.
  for (std::size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) {
    text.replace(at, from.size(), to);
  }
}

bool accepts(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(static_cast<uint16_t>(port));
  bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
  ::close(fd);
  return ok;
}

std::string readWhole(const std::string& path) {
  // A file that cannot be opened gives an empty string, not an error.
  std::ifstream in(path, std::ios::binary);
  std::stringstream buffer;
  buffer << in.rdbuf();
  return buffer.str();
}

}  // namespace

Nginx::Nginx(const std::string& serverConfig) { start(serverConfig, nullptr); }

Nginx::Nginx(const std::string& serverConfig, const TestCertificates& certificates) {
  start(serverConfig, &certificates);
}

Nginx::~Nginx() {
  if (process_) process_->stop(SIGQUIT, std::chrono::seconds(5));
  process_.reset();
  std::error_code ignored;
  // The prefix is empty when start() gave up before making the directory.
  if (!prefix_.empty()) std::filesystem::remove_all(prefix_, ignored);
}

std::string Nginx::url(const std::string& path) const {
  return std::string(tls_ ? "https" : "http") + "://127.0.0.1:" + std::to_string(port_) + path;
}

void Nginx::writeFile(const std::string& relativePath, const std::string& contents, long long modifiedTime) const {
  // An absolute relativePath would replace the root in this join and land outside it.
  std::filesystem::path path = std::filesystem::path(root_) / relativePath;
  std::filesystem::create_directories(path.parent_path());
  {
    // The inner block closes the file before its time is set; a later flush would move the time to
    // now again.
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << contents;
  }
  // Zero is a valid time, the epoch itself; only negative values leave the time as written.
  if (modifiedTime >= 0) {
    struct timespec times[2];
    times[0].tv_sec = static_cast<time_t>(modifiedTime);
    times[0].tv_nsec = 0;
    times[1] = times[0];
    ::utimensat(AT_FDCWD, path.c_str(), times, 0);
  }
}

std::string Nginx::errorLog() const { return readWhole(prefix_ + "/error.log"); }

void Nginx::start(const std::string& serverConfig, const TestCertificates* certificates) {
  const char* binary = nginxBinary();
  if (binary == nullptr) {
    ADD_FAILURE() << "nginx is not installed (scripts/install-deps.sh installs it)";
    return;
  }
  char pattern[] = "/tmp/qvtest-nginx-XXXXXX";
  if (::mkdtemp(pattern) == nullptr) {
    ADD_FAILURE() << "mkdtemp failed";
    return;
  }
  prefix_ = pattern;
  root_ = prefix_ + "/root";
  std::filesystem::create_directories(root_);
  std::filesystem::create_directories(prefix_ + "/temp");
  tls_ = certificates != nullptr;

  // nginx cannot listen on port 0: take a free port from the system and hand it over. Another
  // process could take it in between, so a failed start is tried again on a new port.
  for (int attempt = 0; attempt < 5; ++attempt) {
    const int port = refusingLoopbackPort();
    // Each attempt starts from the caller's text, because $URL depends on the port just picked.
    std::string server = serverConfig;
    replaceAll(server, "$ROOT", root_);
    replaceAll(server, "$URL", std::string(tls_ ? "https" : "http") + "://127.0.0.1:" + std::to_string(port));
    std::ostringstream conf;
    // With daemon mode off, the process started below is the server itself, so its pid can be
    // watched and signalled.
    conf << "daemon off;\nmaster_process off;\nworker_processes 1;\n"
         << "pid " << prefix_ << "/nginx.pid;\n"
         << "error_log " << prefix_ << "/error.log info;\n"
         << "events { worker_connections 256; }\n"
         << "http {\n"
         << "  access_log " << prefix_ << "/access.log;\n"
         << "  client_body_temp_path " << prefix_ << "/temp/body;\n"
         << "  proxy_temp_path " << prefix_ << "/temp/proxy;\n"
         << "  fastcgi_temp_path " << prefix_ << "/temp/fastcgi;\n"
         << "  uwsgi_temp_path " << prefix_ << "/temp/uwsgi;\n"
         << "  scgi_temp_path " << prefix_ << "/temp/scgi;\n"
         << "  default_type application/octet-stream;\n"
         << "  types { application/json json; text/html html; }\n"
         << "  server {\n"
         << "    listen 127.0.0.1:" << port << (tls_ ? " ssl" : "") << ";\n";
    if (tls_) {
      conf << "    ssl_certificate " << certificates->certificatePath() << ";\n"
           << "    ssl_certificate_key " << certificates->keyPath() << ";\n";
    }
    conf << server << "\n  }\n}\n";
    const std::string confPath = prefix_ + "/nginx.conf";
    {
      std::ofstream out(confPath, std::ios::trunc);
      out << conf.str();
    }
    // The -e option names the log for messages from before the configuration is read, so
    // errorLog() shows those as well.
    process_ = std::make_unique<ChildProcess>(ChildProcess::Options{
        {binary, "-p", prefix_, "-c", confPath, "-e", prefix_ + "/error.log"}, {}, false, false, false});
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    // Five attempts of up to ten seconds each bound this polling to roughly 50 seconds.
    while (std::chrono::steady_clock::now() < deadline) {
      if (accepts(port)) {
        port_ = port;
        return;
      }
      int status = 0;
      if (::waitpid(process_->pid(), &status, WNOHANG) == process_->pid()) break;  // exited: retry
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    process_->stop(SIGKILL);
    process_.reset();
  }
  ADD_FAILURE() << "nginx did not start; its error log:\n" << errorLog();
}

}  // namespace qvtest
