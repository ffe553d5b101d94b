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

QVHTTPExchange failed(const QVHTTPRequest& request, std::string description) {
  QVHTTPExchange exchange;
  exchange.sent = request;
  exchange.error = QVHTTPTransportError{"QVHTTPClient", 0, std::move(description)};
  return exchange;
}

}  // namespace

QVHTTPExchange QVHTTPClient::sendOnCurrentThread(const QVHTTPRequest& request) {
  try {
    thread_local ThreadSession current;
    std::shared_ptr<QVHTTPClient> client = QVPlatform::httpClient();
    if (!client) return failed(request, "no HTTP client is installed");
    if (current.client != client || !current.session) {
      // The old session goes first, so that its connections close before new ones open.
      current.session.reset();
      current.client = client;
      current.session = client->makeSession();
    }
    if (!current.session) return failed(request, "the HTTP client made no session");
    return current.session->send(request);
  } catch (...) {
    return failed(request, "the HTTP client failed");
  }
}
