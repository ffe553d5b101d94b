#pragma once
// The core's single outlet for diagnostics: plain lines on standard output, filtered by the
// process-wide log level (QVDebug). It listens on the event bus and writes lines of its own for
// hits sent, Internet up and down and HTTP request errors, and, while the verbose switch is on,
// a trace line for every event it receives. It also owns the private storage directory.
//
// A line is the message text alone, in UTF-8, followed by a newline, written to standard output
// with one write(2). Nothing here throws or reports an error to the caller.
#include <qvcore/core/QVExport.h>
#include <qvcore/core/IQVEventListenerDelegate.h>
#include <qvcore/core/IQVEventSenderDelegate.h>
#include <qvcore/core/QVEventListener.h>
#include <qvcore/core/QVEventSender.h>
#include <qvcore/core/QVFormat.h>
#include <qvcore/core/QVSingleton.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

class QV_EXPORT QVLogger : public QVSingleton,
                 public QVSharedInstance<QVLogger>,
                 public IQVEventSenderDelegate,
                 public IQVEventListenerDelegate {
 public:
  QVLogger();
  ~QVLogger() override;

  QVLogger* init();

  // Writes `text` as a line when `level` passes the filter: the configured level is not 6 and
  // is not greater than `level`, compared as unsigned 32-bit numbers.
  void logMessage_withLevel(const qv::FormatArg& text, std::int32_t level);
  // Writes `text` as a line, unfiltered.
  void logToConsole(const qv::FormatArg& text);

  // "<Library directory>/QVPrivateDocuments"; neither examined nor created.
  static std::string privateQVDirectory();
  // The path of `fileName` in the private storage directory, creating the directory (mode 0700:
  // it holds the user's waiting hits) when it is missing. The file is not touched.
  std::string getPrivatePathToFile(std::string_view fileName);

  void onNotificationReceived(const QVNotification& notification) override;
  void logHitSent(const QVNotification& notification);
  void verboseNotificationLog(const QVNotification& notification);
  // Gives `center` to the listener, then to the sender.
  void changeNotificationCenter(std::shared_ptr<QVNotificationCenter> center) override;

  // The current ends; re-initialisation replaces them.
  std::shared_ptr<QVEventListener> listenerDelegate() const;
  std::shared_ptr<QVEventSender> senderDelegate() const;
  bool debugVerboseNotificationLog() const { return debugVerboseNotificationLog_.load(std::memory_order_relaxed); }
  void setDebugVerboseNotificationLog(bool on) { debugVerboseNotificationLog_.store(on, std::memory_order_relaxed); }

 private:
  std::atomic<bool> debugVerboseNotificationLog_{false};
  mutable std::mutex endsMutex_;  // guards the two ends, which reinit() replaces
  std::shared_ptr<QVEventListener> listenerDelegate_;
  std::shared_ptr<QVEventSender> senderDelegate_;
};
