#include <qvcore/platform/QVHTTPClient.h>

#include <qvcore/platform/QVPlatform.h>

#include <utility>

namespace {

// One per thread: the client its session came from (kept alive, since a session may rely on
// its client) and the session. Destroyed with the thread, which closes its connections.
struct ThreadSession {
  std::shared_ptr<QVHTTPClient> client;
  std::unique_ptr<QVHTTPSession> session;
};

template <typename Request>
QVHTTPExchange failed(Request&& request, std::string description) {
  QVHTTPExchange exchange;
  exchange.sent = std::forward<Request>(request);
  exchange.error = QVHTTPTransportError{"QVHTTPClient", 0, std::move(description)};
  return exchange;
}

// Both forms of sendOnCurrentThread: `request` reaches the session as the caller gave it.
template <typename Request>
QVHTTPExchange sendThroughThreadSession(Request&& request) {
  try {
    thread_local ThreadSession current;
    std::shared_ptr<QVHTTPClient> client = QVPlatform::httpClient();
    if (!client) return failed(std::forward<Request>(request), "no HTTP client is installed");
    if (current.client != client || !current.session) {
      // The old session goes first, so that its connections close before new ones open.
      current.session.reset();
      current.client = client;
      current.session = client->makeSession();
    }
    if (!current.session) return failed(std::forward<Request>(request), "the HTTP client made no session");
    return current.session->send(std::forward<Request>(request));
  } catch (...) {
    // What the request held may be gone with a session that threw after taking it; the
    // exchange then reports it without.
    return failed(std::forward<Request>(request), "the HTTP client failed");
  }
}

}  // namespace

QVHTTPExchange QVHTTPSession::send(QVHTTPRequest&& request) { return send(static_cast<const QVHTTPRequest&>(request)); }

QVHTTPExchange QVHTTPClient::sendOnCurrentThread(const QVHTTPRequest& request) {
  return sendThroughThreadSession(request);
}

QVHTTPExchange QVHTTPClient::sendOnCurrentThread(QVHTTPRequest&& request) {
  return sendThroughThreadSession(std::move(request));
}
