// A first program with QVCore: the tour of the README, which copies its snippets from here.
// Usage: quickstart [Library directory]
#include <qvcore/core/QVConstants.h>
#include <qvcore/core/QVDebug.h>
#include <qvcore/core/QVEventListener.h>
#include <qvcore/core/QVEventSender.h>
#include <qvcore/data/QVCoreVariables.h>
#include <qvcore/data/QVUser.h>
#include <qvcore/log/QVLogger.h>
#include <qvcore/platform/QVConsole.h>
#include <qvcore/platform/QVMainQueue.h>
#include <qvcore/platform/QVPlatform.h>

#include <cstdio>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

// A sibling module's view of the core: it owns a sender and a listener and receives the events
// it listens to in onNotificationReceived.
class HitBuilder : public QVObject, public IQVEventSenderDelegate, public IQVEventListenerDelegate {
 public:
  HitBuilder() {
    sender_.setParent(this);
    listener_.setParent(this);
    listener_.listen(kQVNotification_HTTPResponse);
    listener_.listen(kQVNotification_HTTPRequestError);
  }

  void sendHit() {
    QVValue record = {{kQVUserInfo_URLKey, "https://collector.example/hit?event=start"}};
    sender_.send(QVNotification{kQVNotification_HTTPRequest, this, record});
  }

  void onNotificationReceived(const QVNotification& n) override {
    if (const QVValue* content = n.userInfoValue(kQVUserInfo_ContentKey)) {
      // the collector's answer, as text
      std::printf("answer: %s\n", content->dump().c_str());
    }
  }
  void changeNotificationCenter(std::shared_ptr<QVNotificationCenter> center) override {
    sender_.setNotificationCenter(center);
    listener_.setNotificationCenter(center);
  }
  std::string description() const override { return "HitBuilder"; }

 private:
  QVEventSender sender_;
  QVEventListener listener_;
};

// Lines of the logger routed into the host's own logging (here: standard error, tagged).
class HostConsole : public QVConsole {
 public:
  void writeLine(std::string_view line) override {
    std::fprintf(stderr, "[qvcore] %.*s\n", static_cast<int>(line.size()), line.data());
  }
};

int main(int argc, char** argv) {
  // The logger writes each line with one write(2); line-buffered printf keeps this program's own
  // lines in step with the logger's, also through a pipe.
  std::setvbuf(stdout, nullptr, _IOLBF, 0);

  // The Library directory defaults to <home>/.local/share/<program>/Library, which the user
  // running the app owns. A host that keeps its data elsewhere says where, before anything else:
  if (argc > 1) QVPlatform::setLibraryDirectory(argv[1]);
  std::printf("Library directory: %s\n", QVPlatform::directories()->libraryDirectory().c_str());

  QVDebug::setDebugLevel(0);          // 0 prints every level, 6 nothing
  QVDebug::setNotificationLog(true);  // a trace line (level 0) for every event the logger receives
  QVLogger::sharedInstance()->logMessage_withLevel("hello", 2);

  HitBuilder hits;
  hits.sendHit();  // traced by the logger; delivered once the network manager lands

  QVMainQueue& mainQueue = QVMainQueue::main();
  // The core variables read the browser user agent through a web view on the main queue and
  // announce it with "QVNotification: User Agent Available": stop the queue then.
  QVObservation agentKnown([&](const QVNotification&) { mainQueue.stop(); });
  QVNotificationCenter::defaultCenter()->addObserver(agentKnown, kQVNotification_UserAgentAvailable);
  QVCoreVariables* variables = QVCoreVariables::sharedInstance();
  // e.g. g_unix_fd_add(mainQueue.fd(), G_IO_IN, [](int, GIOCondition, gpointer) {
  //        QVMainQueue::main().dispatchPending(); return G_SOURCE_CONTINUE; }, nullptr);
  mainQueue.run();  // or this, on the main thread, until mainQueue.stop()

  std::optional<QVValue> sdkId = variables->getData(kQVPredefinedVariable_SDKID);
  std::optional<QVValue> agent = variables->getData(kQVPredefinedVariable_UserAgent);
  variables->addData_withValue("#MY_VARIABLE#", QVValue("value"));

  QVUser* user = QVUser::sharedInstance();
  user->setEmail("someone@example.com");
  user->setFullConsent(QVValue{{"PRIVACY_CAT_1", "true"}, {"PRIVACY_VEN_7", "0"}, {"PRIVACY_VEN_8", "1"}});
  QVDictionary json = user->getJsonObject();
  // {"id":"<SDK id>","email":"someone@example.com","consent_categories":["1"],"refused_vendors":["7"]}

  std::printf("SDK id: %s\n", sdkId ? sdkId->dump().c_str() : "(none)");
  std::printf("user agent: %s\n", agent ? agent->dump().c_str() : "(none)");
  std::printf("user: %s\n", json.dump().c_str());

  QVPlatform::setConsole(std::make_shared<HostConsole>());
  QVLogger::sharedInstance()->logMessage_withLevel("this line goes to the host's console", 2);
  QVPlatform::setConsole(nullptr);  // back to standard output

  const bool complete = sdkId && agent && json.contains("id") && json.contains("refused_vendors");
  std::printf("quickstart %s\n", complete ? "finished" : "incomplete");
  return complete ? 0 : 1;
}
