#pragma once
// The shared core variables: the library's predefined variables in one ordered store, answered
// for through IQVDynamicStore so that the network manager and the sibling modules read and add
// variables in one place.
//
// Construction establishes the persistent SDK identifier ("#QV_SDK_ID#", kept in the settings
// under the same name) and, unless the host asked for a custom web process pool, reads the
// browser user agent through an off-screen web view. The agent arrives later on the main queue:
// it is stored as "#QV_USER_AGENT#" and announced with "QVNotification: User Agent Available"
// (object: these core variables; user info {"data": agent}).
//
// Threads: every operation may be called from any thread. The web view is created and asked only
// on the main queue; a caller off the main thread waits until that has happened (not for the
// answer), except inside the construction of the shared instance, where the step is handed to the
// main queue without waiting, because the main thread may itself be waiting for that construction.
// reinit() replaces the store and the sender while other threads may be using them: the getters
// hand out shared references, so an old store or sender stays valid for whoever holds it.
//
// An object whose init() found the class already initialised stays uninitialised: it has no
// store and no sender, its reads give absent and its writes do nothing.
#include <qvcore/core/QVExport.h>
#include <qvcore/core/IQVEventSenderDelegate.h>
#include <qvcore/core/QVEventSender.h>
#include <qvcore/core/QVSingleton.h>
#include <qvcore/data/IQVDynamicStore.h>
#include <qvcore/data/QVDynamicStore.h>
#include <qvcore/platform/QVWebView.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

class QV_EXPORT QVCoreVariables : public QVSingleton,
                        public QVSharedInstance<QVCoreVariables>,
                        public IQVDynamicStore,
                        public IQVEventSenderDelegate {
 public:
  QVCoreVariables();
  ~QVCoreVariables() override;

  QVCoreVariables* init();

  // Sets "#QV_SDK_ID#" from the settings; a missing, empty or non-text stored value is replaced by
  // a new UUID, which is saved first.
  void initSDKID();
  // initSDKID(), then userAgent() unless the custom process pool switch is on.
  void initializeAllCoreVariables();
  // Keeps `pool` for the user agent's web views (it survives reinit()), then userAgent().
  void initUserAgentWithProcessPool(std::shared_ptr<QVWebProcessPool> pool);
  // Re-announces a known agent at once on the calling thread; otherwise creates a new web view on
  // the main queue and asks it for "navigator.userAgent". A failed or non-text answer sets and
  // posts nothing; a later call tries again.
  void userAgent();

  // "#QV_IDFV#" from the machine's vendor identifier; nothing when it has none.
  void setIDFV();
  // "#QV_IS_TRACKING_ENABLED#" = "0", always written on the shared instance (created if needed),
  // whichever object it is called on.
  void setAdvertisingTrackingEnabled();
  // "#QV_IDFA#" = the all-zero UUID: this edition never reads the advertising identifier.
  void setIDFA();
  static bool isAdSupportAvailable() { return false; }

  // Whole seconds and milliseconds since 1970-01-01T00:00:00Z, the fraction dropped; a clock
  // before the epoch gives 0.
  static std::uint64_t now();
  static std::uint64_t nowMs();
  // The same as plain decimal digits.
  static std::string nowString();
  static std::string nowMsString();

  // IQVDynamicStore, forwarded to the current store.
  void addData(const QVDynamicStore* other) override;
  void addData_withValue(std::optional<std::string_view> key, const std::optional<QVValue>& value) override;
  std::optional<QVValue> getData(std::optional<std::string_view> key) const override;
  std::optional<QVValue> removeData(std::optional<std::string_view> key) override;
  void clearData();

  // Moves the sender to `center`; later events are posted there.
  void changeNotificationCenter(std::shared_ptr<QVNotificationCenter> center) override;

  // True when hit delivery keeps running in the background; false after each construction.
  bool enableSDKInBG() const { return enableSDKInBG_.load(std::memory_order_acquire); }
  void setEnableSDKInBG(bool enabled) { enableSDKInBG_.store(enabled, std::memory_order_release); }

  std::shared_ptr<QVDynamicStore> dynamicStore() const;
  void setDynamicStore(std::shared_ptr<QVDynamicStore> store);
  std::shared_ptr<QVWebProcessPool> pool() const;
  void setPool(std::shared_ptr<QVWebProcessPool> pool);
  // The last web view made for the user agent, kept until the next one replaces it.
  std::shared_ptr<QVWebView> uaWebView() const;
  void setUaWebView(std::shared_ptr<QVWebView> webView);
  std::shared_ptr<QVEventSender> senderDelegate() const;
  void setSenderDelegate(std::shared_ptr<QVEventSender> sender);

 private:
  struct Life;

  void postUserAgent(const QVValue& agent);
  // Runs on the main queue: creates the web view and starts the evaluation.
  void webStep();

  std::atomic<bool> enableSDKInBG_{false};
  mutable std::mutex mutex_;  // guards the four references below, replaced while others read them
  std::shared_ptr<QVDynamicStore> dynamicStore_;
  std::shared_ptr<QVWebProcessPool> pool_;
  std::shared_ptr<QVWebView> uaWebView_;
  std::shared_ptr<QVEventSender> senderDelegate_;
  // Lets a web step or answer still queued on the main queue find out that this object is gone.
  std::shared_ptr<Life> life_;
};
