#pragma once
// The default HTTP client, over libcurl (OpenSSL flavour).
//
// Every session owns one libcurl easy handle and reuses it, so a connection stays open from one
// request to the next (TCP and TLS set-up paid once per server), with its DNS and TLS session
// caches. The session's own options are set once; every option that a request sets is set again
// at each request, to that request's value or back to libcurl's default: nothing of an earlier
// request (a body, a header, a method, a time-out, a limit, a CA bundle) carries over.
//
// What a request does on the wire:
// - The body goes to libcurl as one buffer of its exact size (zero bytes allowed): a request
//   handed over (send(QVHTTPRequest&&)) is sent from its own buffer and comes back as `sent`
//   without a copy of its body; one passed by reference is copied once into `sent`. No
//   "Expect: 100-continue" wait unless the request names an Expect header itself; TCP_NODELAY on.
// - Only http and https (no FILE, GOPHER, TELNET, ...). A request that starts on https is
//   redirected to https only, so nothing it carries goes out in clear text; one that starts on
//   http may be redirected to http or https. A redirect to any other scheme is not followed:
//   the exchange fails with code 1 and keeps the redirect answer as `response`.
// - Redirects are followed up to Options::maxRedirects times (5 by default), then the exchange
//   fails with code 47. Every redirect that is followed (301, 302, 303, 307, 308) repeats the
//   request's method and body, so a POST reaches the server that answers it as it was sent, or
//   the exchange fails; it is never turned into a GET without its body.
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
//   order, and the URL that sent it (after redirects; after a redirect that was refused or whose
//   target could not be reached, the URL that sent the redirect).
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
    // How many redirects a request follows; 0 (or less) follows none and reports the redirect
    // answer itself. Five is what a collector or CDN needs (an upgrade to https, a moved host, a
    // trailing slash) with room to spare; every hop repeats the body and shares the one
    // time-out, and a loop ends after five round trips instead of twenty or fifty.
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
