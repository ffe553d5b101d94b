#pragma once
// The HTTP client through which every hit and configuration download is sent: one request at a
// time, synchronously, on the calling thread.
//
// A QVHTTPClient is a thread-safe factory of sessions. A QVHTTPSession belongs to one thread at
// a time (each queue worker keeps its own) and reuses its connections between requests, so a
// serial sender pays the TCP and TLS set-up once. Nothing here throws: every failure comes back
// as a transport error in the exchange.
//
// The default client is libcurl (QVCurlHTTPClient); a host may bring its own transport by
// installing another QVHTTPClient through QVPlatform::setHTTPClient() before start-up.
//
// A client that follows redirects keeps the request's method and body on every hop and never
// follows a request that started on https to any other scheme; a redirect it will not follow
// is a transport error, never the redirect answer passed off as the outcome.
#include <qvcore/core/QVExport.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

using QVHTTPHeaders = std::vector<std::pair<std::string, std::string>>;

struct QVHTTPRequest {
  std::string url;
  std::string method = "GET";
  // Extra headers, sent as given. The client adds only what its transport needs by itself.
  QVHTTPHeaders headers;
  // The body, byte for byte (it may hold zero bytes); absent sends none.
  std::optional<std::string> body;
  // Limit on the whole exchange, in seconds; 0 means none.
  double timeoutSeconds = 5.0;
  // Limit on connecting (name lookup, TCP and TLS), in seconds; 0 means only timeoutSeconds.
  double connectTimeoutSeconds = 0;
  // The exchange fails when fewer than lowSpeedLimitBytesPerSecond arrive for
  // lowSpeedTimeSeconds in a row; 0 turns the rule off. Lets a long download on a working link
  // finish while a stalled one still ends.
  double lowSpeedTimeSeconds = 0;
  std::size_t lowSpeedLimitBytesPerSecond = 0;
  // The cache policy of the request (1: reload from the origin, ignoring any local cache).
  std::uint64_t cachePolicy = 1;
  // A body larger than this is not kept: the exchange fails with a transport error.
  std::size_t maxResponseBytes = 16u * 1024u * 1024u;
};

struct QVHTTPResponse {
  std::string url;  // the URL that answered (after redirects)
  long statusCode = 0;
  QVHTTPHeaders headers;
};

struct QVHTTPTransportError {
  std::string domain;  // e.g. "libcurl"
  long code = 0;       // the transport's own code
  std::string description;
};

struct QVHTTPExchange {
  // The request as it was sent (URL, method, headers, body), for the events that report it.
  QVHTTPRequest sent;
  // Present when a status line arrived.
  std::optional<QVHTTPResponse> response;
  // Present when a body arrived (possibly empty); absent on a transport failure.
  std::optional<std::string> body;
  std::optional<QVHTTPTransportError> error;
};

class QV_EXPORT QVHTTPSession {
 public:
  virtual ~QVHTTPSession() = default;
  // Sends `request` and blocks until the answer is complete or the exchange failed. Never
  // throws. Not safe to call from two threads at once.
  virtual QVHTTPExchange send(const QVHTTPRequest& request) = 0;
  // The same for a request the caller hands over: the session may move it into the exchange's
  // `sent` rather than copy it, so that a body goes from the caller to the socket and into the
  // report of what was sent without a copy. The default sends a copy through the form above; a
  // session that overrides only one of the two forms keeps the other visible with
  // `using QVHTTPSession::send;`.
  virtual QVHTTPExchange send(QVHTTPRequest&& request);
};

class QV_EXPORT QVHTTPClient {
 public:
  virtual ~QVHTTPClient() = default;
  // A new session, with its own connections. Safe from any thread. A client that cannot make
  // one may return nullptr; sendOnCurrentThread() then reports a transport error.
  virtual std::unique_ptr<QVHTTPSession> makeSession() = 0;

  // Sends `request` through the calling thread's own session of the platform's current client
  // (QVPlatform::httpClient()). The session is made on the thread's first request, made again
  // when the platform's client has been replaced since the thread's last request, and destroyed
  // when the thread ends; so a queue worker keeps its connections open from one request to the
  // next. Never throws. Not for use from inside a session's own send().
  static QVHTTPExchange sendOnCurrentThread(const QVHTTPRequest& request);
  // The same for a request the caller hands over: it reaches the session's send(QVHTTPRequest&&).
  static QVHTTPExchange sendOnCurrentThread(QVHTTPRequest&& request);
};
