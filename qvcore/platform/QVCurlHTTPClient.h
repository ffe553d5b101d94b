#pragma once
// The default HTTP client, over libcurl (OpenSSL flavour).
//
// Every session owns one libcurl easy handle and reuses it, so a connection stays open from one
// request to the next (TCP and TLS set-up paid once per server). Before each request the handle
// is reset, which keeps its connections, its DNS and TLS session caches, and every option is set
// again from the request alone: nothing of an earlier request (a body, a header, a method)
// carries over.
//
// What a request does on the wire:
// - The body goes to libcurl as one buffer of its exact size (zero bytes allowed); no
//   "Expect: 100-continue" wait unless the request names an Expect header itself; TCP_NODELAY on.
// - Only http and https, for the request and for redirects (no FILE, GOPHER, TELNET, ...).
//   Redirects are followed up to Options::maxRedirects times; a 301 or 302 answer to a POST is
//   followed with a GET, as browsers do; 307 and 308 repeat the POST with its body.
// - The proxy is the one in Options, else none: the environment (http_proxy, HTTPS_PROXY,
//   ALL_PROXY, NO_PROXY) is never read, and neither is SSLKEYLOGFILE (TLS secrets are never
//   written out).
// - TLS peer and host-name verification are always on. The trusted authorities are those of
//   Options::caBundlePath, else of QVPlatform::caBundlePath() (read at every request), else
//   the system's bundle.
// - No cookies are kept, nothing is cached (every cache policy reaches the origin), no
//   Accept-Encoding is offered; libcurl adds Host, Accept: */*, Content-Length and, for a body,
//   Content-Type: application/x-www-form-urlencoded, unless the request names them itself.
//
// Outcomes, in QVHTTPExchange:
// - `response` when a status line arrived: the last response's status, its headers in arrival
//   order, and the URL that answered (after redirects).
// - `body` when the exchange completed, empty for an answer without content.
// - `error` when it did not: domain "libcurl", code the CURLcode (for example 7 refused
//   connection, 28 time-out, 18 body cut off, 60 untrusted certificate, 1 scheme not allowed,
//   23 or 63 body over QVHTTPRequest::maxResponseBytes, 43 a method or header that cannot be
//   sent), description libcurl's error text or our own for the limits. A failure after the
//   status line keeps `response` and has no `body`.
// - `sent`: the request as it was handed over (URL, method, headers, body).
//
// Threads: makeSession() is safe from any thread; a session is used by one thread at a time.
// libcurl is initialised once per process, thread-safely, and never cleaned up.
#include <qvcore/core/QVExport.h>
#include <qvcore/platform/QVHTTPClient.h>

#include <cstddef>
#include <memory>
#include <optional>
#include <string>

class QV_EXPORT QVCurlHTTPClient : public QVHTTPClient {
 public:
  struct Options {
    // A PEM file of the certificate authorities to trust instead of the system's. Absent: the
    // process-wide QVPlatform::caBundlePath() when set, else the system's bundle.
    std::optional<std::string> caBundlePath;
    // The proxy every request goes through, as libcurl takes it ("http://proxy.local:3128",
    // "socks5h://127.0.0.1:1080"). Absent or empty: none.
    std::optional<std::string> proxy;
    // How many redirects a request follows (http and https only); 0 follows none and reports
    // the redirect answer itself.
    long maxRedirects = 5;
  };

  // The error domain of every transport error this client reports.
  static constexpr const char* kErrorDomain = "libcurl";
  // Response headers beyond this many bytes end the exchange with a transport error.
  static constexpr std::size_t kMaxResponseHeaderBytes = 256u * 1024u;

  QVCurlHTTPClient();
  explicit QVCurlHTTPClient(Options options);
  ~QVCurlHTTPClient() override;

  // A new session with its own easy handle. When libcurl cannot make one, the session answers
  // every request with a transport error (code 2, CURLE_FAILED_INIT).
  std::unique_ptr<QVHTTPSession> makeSession() override;

  const Options& options() const { return options_; }

 private:
  const Options options_;
};
