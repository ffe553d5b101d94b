#pragma once
// The core's single outlet for diagnostics: plain lines on standard output, filtered by the
// process-wide log level (QVDebug). It listens on the event bus and writes lines of its own for
// hits sent, Internet up and down and HTTP request errors, and, while the verbose switch is on,
// a trace line for every event it receives. It also owns the private storage directory.
//
// A line is the message text alone, in UTF-8. It goes to the platform's console, standard output
// unless the host routed the lines elsewhere (QVPlatform::setConsole), handed over whole: on
// standard output the text and its newline are written with one write(2). Nothing here throws or
// reports an error to the caller.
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
  // Writes `text` as a line, unfiltered. The console receives it at level
  // QVConsole::kUnfilteredLineLevel (2, information).
  void logToConsole(const qv::FormatArg& text);

  // "<Library directory>/QVPrivateDocuments", a leading "~" of the Library directory standing for
  // the user's home; neither examined nor created.
  static std::string privateQVDirectory();
  // The path of `fileName` in the private storage directory, creating the directory (mode 0700:
  // it holds the user's waiting hits) when it is missing. Nothing is created when there is no
  // Library directory (none set, or "~" for a user without a home). The file is not touched.
  std::string getPrivatePathToFile(std::string_view fileName);

  void onNotificationReceived(const QVNotification& notification) override;
  void logHitSent(const QVNotification& notification);
  void verboseNotificationLog(const QVNotification& notification);
  // Gives `center` to the listener, then to the sender.
  void changeNotificationCenter(std::shared_ptr<QVNotificationCenter> center) override;

  // The current ends; re-initialisation replaces them. Whoever else holds an end that the logger
  // replaces (by reinit() or a setter) keeps a valid object, but an old listener stops at once:
  // its registrations end, the ones other components added to it included, and it no longer
  // calls the logger.
  std::shared_ptr<QVEventListener> listenerDelegate() const;
  void setListenerDelegate(std::shared_ptr<QVEventListener> listener);
  std::shared_ptr<QVEventSender> senderDelegate() const;
  void setSenderDelegate(std::shared_ptr<QVEventSender> sender);
  bool debugVerboseNotificationLog() const { return debugVerboseNotificationLog_.load(std::memory_order_relaxed); }
  void setDebugVerboseNotificationLog(bool on) { debugVerboseNotificationLog_.store(on, std::memory_order_relaxed); }

 private:
  // The console call of both operations above: the line with its level.
  void writeToConsole(const qv::FormatArg& text, std::int32_t level);
  // Detaches ends that the logger no longer uses and ends the old listener's registrations.
  void retire(std::shared_ptr<QVEventListener> listener, std::shared_ptr<QVEventSender> sender);

  std::atomic<bool> debugVerboseNotificationLog_{false};
  mutable std::mutex endsMutex_;  // guards the two ends, which reinit() replaces
  std::shared_ptr<QVEventListener> listenerDelegate_;
  std::shared_ptr<QVEventSender> senderDelegate_;
};
