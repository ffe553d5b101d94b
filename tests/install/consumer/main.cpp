// A program built against the installed library, as an app team would build one. The install
// check adds a file that includes every installed header.
#include <qvcore/core/QVConstants.h>
#include <qvcore/core/QVDebug.h>
#include <qvcore/core/QVEventListener.h>
#include <qvcore/core/QVEventSender.h>
#include <qvcore/data/QVDynamicStore.h>
#include <qvcore/log/QVLogger.h>

#include <cstdio>
#include <string>

int main() {
  int received = 0;
  QVObservation observation([&](const QVNotification&) { ++received; });
  QVNotificationCenter::defaultCenter()->addObserver(observation, std::string(kQVNotification_HitSent));
  QVEventSender sender;
  sender.send(QVNotification{std::string(kQVNotification_HitSent), nullptr, std::nullopt});

  QVDynamicStore store;
  store.addData_withValue(std::string("#CONSUMER#"), QVValue("yes"));
  const bool stored = store.getData(std::string("#CONSUMER#")) == QVValue("yes");

  QVDebug::setDebugLevel(2);
  QVLogger::sharedInstance()->logMessage_withLevel("consumer: logger line", 2);

  std::printf("consumer received %d event, store %s\n", received, stored ? "ok" : "broken");
  return received == 1 && stored ? 0 : 1;
}
