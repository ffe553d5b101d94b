#include <qvcore/data/QVCoreVariables.h>

#include <qvcore/core/QVConstants.h>
#include <qvcore/core/QVDebug.h>
#include <qvcore/core/QVFormat.h>
#include <qvcore/platform/QVMainQueue.h>
#include <qvcore/platform/QVPlatform.h>
#include <qvcore/util/QVUserDefaults.h>

#include <condition_variable>
#include <limits>

// Shared with the tasks and completions that may still sit on the main queue when the object
// goes away: they find a null owner and drop what they carry.
struct QVCoreVariables::Life {
  std::mutex mutex;
  QVCoreVariables* owner = nullptr;

  QVCoreVariables* current() {
    std::lock_guard lock(mutex);
    return owner;
  }
};

namespace {

const std::string kSDKIDKey(kQVPredefinedVariable_SDKID);
const std::string kUserAgentKey(kQVPredefinedVariable_UserAgent);
constexpr const char* kUserAgentScript = "navigator.userAgent";
constexpr const char* kZeroUUID = "00000000-0000-0000-0000-000000000000";

// The object whose init body runs on this thread and whose web step must not be waited for: the
// main thread may be blocked in sharedInstance() until that body has finished.
thread_local const QVCoreVariables* tHandOverWithoutWaiting = nullptr;

class HandOverScope {
 public:
  explicit HandOverScope(const QVCoreVariables* object) : saved_(tHandOverWithoutWaiting) {
    tHandOverWithoutWaiting = object;
  }
  ~HandOverScope() { tHandOverWithoutWaiting = saved_; }
  HandOverScope(const HandOverScope&) = delete;
  HandOverScope& operator=(const HandOverScope&) = delete;

 private:
  const QVCoreVariables* saved_;
};

// Set once the handed-over step has run on the main queue.
struct StepDone {
  std::mutex mutex;
  std::condition_variable cv;
  bool done = false;

  void set() {
    {
      std::lock_guard lock(mutex);
      done = true;
    }
    cv.notify_all();
  }
  void wait() {
    std::unique_lock lock(mutex);
    cv.wait(lock, [this] { return done; });
  }
};

// The clock's seconds as a whole number of `unit`s: the fraction dropped, times before the epoch
// (or a clock that gives no number) as 0, times beyond the range as its maximum.
std::uint64_t wholeUnits(double seconds, double unit) {
  const double value = seconds * unit;
  if (!(value > 0)) return 0;
  if (value >= 18446744073709551616.0) return std::numeric_limits<std::uint64_t>::max();
  return static_cast<std::uint64_t>(value);
}

double clockSeconds() {
  try {
    if (auto clock = QVPlatform::clock()) return clock->now();
  } catch (...) {
  }
  return 0;
}

}  // namespace

QVCoreVariables::QVCoreVariables() : life_(std::make_shared<Life>()) { life_->owner = this; }

QVCoreVariables::~QVCoreVariables() {
  std::lock_guard lock(life_->mutex);
  life_->owner = nullptr;
}

QVCoreVariables* QVCoreVariables::init() {
  if (!QV_INIT_STATE.begin()) return this;

  auto store = std::make_shared<QVDynamicStore>();
  auto sender = std::make_shared<QVEventSender>();  // no parent: nothing asks the sender for its owner
  {
    std::lock_guard lock(mutex_);
    dynamicStore_ = std::move(store);
    senderDelegate_ = std::move(sender);
  }
  enableSDKInBG_.store(false, std::memory_order_release);

  QV_INIT_STATE.markInitialised();

  // During reinit() of the published shared instance nobody can be blocked on its creation, so
  // only a first construction hands the web step over without waiting.
  HandOverScope scope(existingInstance() == this ? nullptr : this);
  initializeAllCoreVariables();
  return this;
}

void QVCoreVariables::initSDKID() {
  try {
    std::optional<QVValue> stored = QVUserDefaults::retrieveInfoFromUserDefaults(kSDKIDKey);
    if (stored && stored->is_string() && !stored->get_ref<const std::string&>().empty()) {
      addData_withValue(kSDKIDKey, stored);
      return;
    }
    auto identifiers = QVPlatform::identifiers();
    if (!identifiers) return;
    QVValue fresh(identifiers->newUUID());
    // Saved before it is used, so that every later launch sees the same identifier.
    QVUserDefaults::saveInfoToUserDefaults_forLabel(fresh, kSDKIDKey);
    addData_withValue(kSDKIDKey, fresh);
  } catch (...) {
  }
}

void QVCoreVariables::initializeAllCoreVariables() {
  initSDKID();
  if (!QVDebug::shouldUseCustomProcessPool()) userAgent();
}

void QVCoreVariables::initUserAgentWithProcessPool(std::shared_ptr<QVWebProcessPool> pool) {
  setPool(std::move(pool));
  userAgent();
}

void QVCoreVariables::userAgent() {
  try {
    auto store = dynamicStore();
    if (!store) return;
    if (std::optional<QVValue> known = store->getData(kUserAgentKey)) {
      store->addData_withValue(kUserAgentKey, known);
      postUserAgent(*known);
      return;
    }

    QVMainQueue& mainQueue = QVMainQueue::main();
    if (mainQueue.isMainThread()) {
      webStep();
      return;
    }
    std::shared_ptr<Life> life = life_;
    if (tHandOverWithoutWaiting == this) {
      mainQueue.async([life] {
        if (QVCoreVariables* owner = life->current()) owner->webStep();
      });
      return;
    }
    auto done = std::make_shared<StepDone>();
    mainQueue.async([life, done] {
      if (QVCoreVariables* owner = life->current()) owner->webStep();
      done->set();
    });
    done->wait();
  } catch (...) {
  }
}

void QVCoreVariables::webStep() {
  try {
    auto factory = QVPlatform::webViewFactory();
    if (!factory) return;
    std::shared_ptr<QVWebView> webView = factory->createWebView(pool());
    setUaWebView(webView);
    if (!webView) return;
    std::shared_ptr<Life> life = life_;
    webView->evaluateJavaScript_completionHandler(
        kUserAgentScript, [life](std::optional<QVValue> result, std::optional<std::string> /*error*/) {
          // A failed evaluation is dropped without a retry: the next userAgent() call tries again.
          if (!result || !result->is_string()) return;
          try {
            QVCoreVariables* owner = life->current();
            if (!owner) return;
            if (auto store = owner->dynamicStore()) store->addData_withValue(kUserAgentKey, result);
            owner->postUserAgent(*result);
          } catch (...) {
          }
        });
  } catch (...) {
  }
}

void QVCoreVariables::postUserAgent(const QVValue& agent) {
  auto sender = senderDelegate();
  if (!sender) return;
  QVValue userInfo = QVValue::object();
  userInfo[std::string(kQVUserInfo_DataKey)] = agent;
  QVNotification notification;
  notification.name = std::string(kQVNotification_UserAgentAvailable);
  notification.object = this;
  notification.userInfo = std::move(userInfo);
  sender->send(notification);
}

void QVCoreVariables::setIDFV() {
  try {
    auto identifiers = QVPlatform::identifiers();
    if (!identifiers) return;
    std::optional<std::string> vendor = identifiers->vendorIdentifier();
    if (vendor) addData_withValue(std::string(kQVPredefinedVariable_IDFV), QVValue(*vendor));
  } catch (...) {
  }
}

void QVCoreVariables::setAdvertisingTrackingEnabled() {
  sharedInstance()->addData_withValue(std::string(kQVPredefinedVariable_isTrackingEnabled), QVValue("0"));
}

void QVCoreVariables::setIDFA() { addData_withValue(std::string(kQVPredefinedVariable_IDFA), QVValue(kZeroUUID)); }

std::uint64_t QVCoreVariables::now() { return wholeUnits(clockSeconds(), 1.0); }

std::uint64_t QVCoreVariables::nowMs() { return wholeUnits(clockSeconds(), 1000.0); }

std::string QVCoreVariables::nowString() { return qv::format("%llu", static_cast<unsigned long long>(now())); }

std::string QVCoreVariables::nowMsString() { return qv::format("%llu", static_cast<unsigned long long>(nowMs())); }

void QVCoreVariables::addData(const QVDynamicStore* other) {
  if (!other) return;
  if (auto store = dynamicStore()) store->addData(other);
}

void QVCoreVariables::addData_withValue(std::optional<std::string_view> key, const std::optional<QVValue>& value) {
  if (auto store = dynamicStore()) store->addData_withValue(key, value);
}

std::optional<QVValue> QVCoreVariables::getData(std::optional<std::string_view> key) const {
  if (auto store = dynamicStore()) return store->getData(key);
  return std::nullopt;
}

std::optional<QVValue> QVCoreVariables::removeData(std::optional<std::string_view> key) {
  if (auto store = dynamicStore()) return store->removeData(key);
  return std::nullopt;
}

void QVCoreVariables::clearData() {
  if (auto store = dynamicStore()) store->clearData();
}

void QVCoreVariables::changeNotificationCenter(std::shared_ptr<QVNotificationCenter> center) {
  if (auto sender = senderDelegate()) sender->setNotificationCenter(std::move(center));
}

std::shared_ptr<QVDynamicStore> QVCoreVariables::dynamicStore() const {
  std::lock_guard lock(mutex_);
  return dynamicStore_;
}

void QVCoreVariables::setDynamicStore(std::shared_ptr<QVDynamicStore> store) {
  std::lock_guard lock(mutex_);
  dynamicStore_.swap(store);  // the old store is released outside the lock
}

std::shared_ptr<QVWebProcessPool> QVCoreVariables::pool() const {
  std::lock_guard lock(mutex_);
  return pool_;
}

void QVCoreVariables::setPool(std::shared_ptr<QVWebProcessPool> pool) {
  std::lock_guard lock(mutex_);
  pool_.swap(pool);
}

std::shared_ptr<QVWebView> QVCoreVariables::uaWebView() const {
  std::lock_guard lock(mutex_);
  return uaWebView_;
}

void QVCoreVariables::setUaWebView(std::shared_ptr<QVWebView> webView) {
  std::lock_guard lock(mutex_);
  uaWebView_.swap(webView);
}

std::shared_ptr<QVEventSender> QVCoreVariables::senderDelegate() const {
  std::lock_guard lock(mutex_);
  return senderDelegate_;
}

void QVCoreVariables::setSenderDelegate(std::shared_ptr<QVEventSender> sender) {
  std::lock_guard lock(mutex_);
  senderDelegate_.swap(sender);
}
