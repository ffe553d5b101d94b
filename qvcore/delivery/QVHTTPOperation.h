#pragma once
// One queued HTTP request, a hit: the unit of work that the network manager puts on its
// operation queue or its consent queue.
//
// The operation keeps its own copy of the request record. While it waits, the manager may
// complete the record's "POSTData" (addPostData, addQVUserData); when its queue runs it, main()
// sends the request with one synchronous exchange over the platform's HTTP client, makes
// configuration downloads conditional on their last update ("If-Modified-Since"), decides
// between success and failure and announces the outcome as events, posted through the network
// manager that queued it (or the shared one):
//
//   "QVNotification: HTTP Request Sent"   after every exchange, {"data": request, "content": record}
//   then exactly one of
//   "QVNotification: HTTP Request Error"  the exchange failed: the record with "HTTPURLResponse"
//                                         (the response, when one arrived), "error" (the
//                                         transport error, when there was one) and "data" (the
//                                         request as sent)
//   the record's "RequestType"            success: the record with "content", the body as text
//
// A configuration download answered with 304 posts only the first. A cancelled operation, or
// one that runs while hits are blocked, sends and posts nothing. An invalid URL posts only the
// error event, with the record unchanged.
//
// The request, the response and the transport error travel as small dictionaries:
//   request   {"URL": text, "method": text, "headers": {name: value}, "body": text (when sent)}
//   response  {"URL": text, "statusCode": number, "headers": {name: value}}
//   error     {"domain": text, "code": number, "description": text}
// (headers met more than once are joined with ", ").
//
// Time-outs: a hit gets 5 seconds for the whole exchange. A download (a record that carries a
// value under "HTTPURLResponse", or a configuration request) gets 5 seconds to connect and then
// fails only when fewer than 1024 bytes a second arrive for 5 seconds in a row, or after
// 120 seconds in all: a large file on a slow but working link finishes, a stalled server still
// ends the request.
//
// Last update of a configuration: only a whole 2xx answer is a copy of the configuration. Its
// server's own time (its Last-Modified, else its Date, else the device's clock; HTTP dates in any
// of the three forms that recipients must read) is stored under
// "qv_last_update_for_configuration_" + name as "%llu" and sent back as If-Modified-Since. Any
// other answer (a 304 aside) fails the download: an error page (301, 400, 401, 502, 503 with
// their HTML), a body cut off, stalled or over the limit, no answer at all; it posts the error
// event and leaves the last update as it was, so that the next request never claims a copy it
// did not receive and never names a time of the device's, which the server cannot compare.
// Hits keep their own success rule.
//
// Threads: the record is guarded by a small lock of the operation's own; every accessor hands
// out copies. addPostData() and addQVUserData() may be called from any thread while the
// operation waits or runs; main() runs on the queue's worker.
//
// Cancelling: the operation's record goes with its first cancellation (cancel(), or its queue
// cancelling it), so that cancelled hits waiting in a held queue cost only their shell; its
// userInfo() is absent from then on. An operation whose run has begun keeps its record: a cancel
// does not stop a run under way, and its events still report the hit. Both are decided under the
// operation's lock, so a cancel and the start of the run never both win. Each worker thread keeps one HTTP
// session of the current client and reuses it (QVHTTPClient::sendOnCurrentThread), so
// connections stay alive between hits; a new client installed in the platform gets a new
// session at the next request. Nothing throws.
//
// Copies: the record is not copied for the events. It travels inside the Sent event while that
// is delivered and comes back afterwards, and it leaves with the final event for good; during
// those moments userInfo() shows none (the hit has been sent: a save then leaves it out). The body
// is copied once on its way, from the record's "POSTData" into the request, which is handed to
// the HTTP session and comes back as the request as sent; its dictionary is built once, taking
// the body over, and serves the Sent event and a failure's "data" alike (while the Sent event is
// delivered, request() shows the request without its body).
#include <qvcore/core/QVExport.h>
#include <qvcore/core/QVOperationQueue.h>
#include <qvcore/core/QVValue.h>
#include <qvcore/platform/QVHTTPClient.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

class QVNetworkManager;

namespace qv::detail {
struct ManagerLink;
}  // namespace qv::detail

class QV_EXPORT QVHTTPOperation : public QVOperation {
 public:
  // The time-out rule of downloads (see above).
  static constexpr double kDownloadConnectTimeoutSeconds = 5.0;
  static constexpr double kDownloadLowSpeedTimeSeconds = 5.0;
  static constexpr std::size_t kDownloadLowSpeedLimitBytesPerSecond = 1024;
  static constexpr double kDownloadMaxSeconds = 120.0;

  // The kind of every HTTP operation (QVOperation::kind()).
  static const QVOperationKind kKind;

  // An operation with no record; initWithData() gives it one.
  QVHTTPOperation();
  // The same as QVHTTPOperation() followed by initWithData(record). It posts its events through
  // the shared network manager.
  explicit QVHTTPOperation(std::optional<QVValue> record);
  // An operation of the network manager behind `link`, which it posts through (and nothing once
  // that manager is gone); `urlValidated` when the record's URL was just tested, so that the run
  // does not parse it again.
  QVHTTPOperation(std::optional<QVValue> record, std::shared_ptr<qv::detail::ManagerLink> link, bool urlValidated);
  ~QVHTTPOperation() override;

  // Keeps the record (a value that is not a dictionary counts as absent) and sets the timestamp
  // to the current time.
  QVHTTPOperation* initWithData(std::optional<QVValue> record);

  // "POSTData" becomes its text followed by `text` (the text alone when the record has no POST
  // text; a "POSTData" that is not a text counts as none). An operation without a record stays
  // without one.
  void addPostData(const std::optional<std::string>& text);
  // Replaces every occurrence of the consent placeholder in "POSTData" by the JSON text of
  // `userData` (empty text when it cannot be converted). A record without POST text stays as it is.
  void addQVUserData(const std::optional<QVValue>& userData);
  // addQVUserData() with the JSON text already made, so that a whole queue is given the consent
  // converted once.
  void replaceConsentPlaceholder(const std::string& json);

  // The run: see above.
  void main() override;

  // Builds and sends the request for `url`, posts "QVNotification: HTTP Request Sent" and returns
  // the response (also stored in *response), handing back the transport error in *error.
  std::optional<QVHTTPResponse> sendSynchronousRequest_withResponse_withError(
      const std::string& url, std::optional<QVHTTPResponse>* response, std::optional<QVHTTPTransportError>* error);
  // Gives `request` the POST method and the UTF-8 body when the record has a non-empty POST text
  // (and logs "postData: " with it at level 4); returns it.
  QVHTTPRequest& customizeRequest(QVHTTPRequest& request);
  // True when the exchange counts as failed: no body, a transport error, or status 403, 404, 500.
  bool checkRequestError_withResponse(const std::optional<QVHTTPTransportError>& error,
                                      const std::optional<QVHTTPResponse>& response) const;
  // Writes "HTTPURLResponse", "error" and "data" into the record as they apply and returns a copy.
  QVValue packError_withResponse(const std::optional<QVHTTPTransportError>& error,
                                 const std::optional<QVHTTPResponse>& response);
  void sendErrorWithUserInfo(std::optional<QVValue> userInfo);
  // Sets the record's "content" to the body as text and posts the record under its request type.
  void sendResponseNotification();
  // The body as text: UTF-8, else 7-bit ASCII, else the empty text; absent gives the empty text.
  static std::string getContentOfData(const std::optional<std::string>& data);

  // The dictionaries of the events (see above).
  static QVValue dictionaryFromRequest(const QVHTTPRequest& request);
  static QVValue dictionaryFromResponse(const QVHTTPResponse& response);
  static QVValue dictionaryFromError(const QVHTTPTransportError& error);

  // Fields. Each getter returns a copy taken under the operation's lock.
  // Seconds since 1970 at initWithData().
  std::int64_t timestamp() const { return timestamp_.load(std::memory_order_acquire); }
  void setTimestamp(std::int64_t seconds);
  std::optional<QVValue> userInfo() const;
  void setUserInfo(std::optional<QVValue> record);
  std::optional<std::string> ifModified() const;
  void setIfModified(std::optional<std::string> value);
  std::optional<QVHTTPRequest> request() const;
  std::optional<std::string> result() const;

  // The "If-Modified-Since" text of `seconds` after 1970-01-01T00:00:00Z, in English and GMT
  // ("Thu, 01 Jan 1970 00:00:00 GMT"); times past 9999-12-31T23:59:59Z are written as that.
  static std::string httpDateFromSeconds(std::uint64_t seconds);

 protected:
  // Lets the record go, unless the run has begun (see above).
  void didCancel() override;

 private:
  // Posts through the manager that queued this operation, else through the shared one, and
  // hands the user info back once every receiver has run.
  std::optional<QVValue> post(std::string_view name, std::optional<QVValue>&& userInfo);
  // Whether the record would be a download (see above).
  bool isDownload() const;
  // Keeps the record and sets the timestamp to now.
  void keepRecordAndStamp(std::optional<QVValue> record);

  std::atomic<std::int64_t> timestamp_{0};
  // Set when the manager tested the record's URL at intake (the URL is not changed while the
  // record waits), so that the run does not parse it a second time; any new record clears it.
  std::atomic<bool> urlValidated_{false};
  mutable std::mutex mutex_;  // guards the six fields below (up to runBegun_)
  std::optional<QVValue> userInfo_;
  std::optional<std::string> ifModified_;
  std::unique_ptr<QVHTTPRequest> request_;  // built when sent, without its body; a waiting operation holds none
  std::optional<QVValue> sentRecord_;       // the request as sent, as the events show it, with the body
  std::optional<std::string> result_;
  // Set when main() has begun its run (it was not cancelled then): from now on a cancel leaves
  // the record alone.
  bool runBegun_ = false;
  // The manager this operation posts through; none: the shared one.
  const std::shared_ptr<qv::detail::ManagerLink> link_;
};
