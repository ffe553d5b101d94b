// A program built against the installed library, as an app team would build one.
#include <qvcore/core/QVConstants.h>
#include <qvcore/core/QVEventListener.h>
#include <qvcore/core/QVEventSender.h>

#include <cstdio>

int main() {
  int received = 0;
  QVObservation observation([&](const QVNotification&) { ++received; });
  QVNotificationCenter::defaultCenter()->addObserver(observation, std::string(kQVNotification_HitSent));
  QVEventSender sender;
  sender.send(QVNotification{std::string(kQVNotification_HitSent), nullptr, std::nullopt});
  std::printf("consumer received %d event\n", received);
  return received == 1 ? 0 : 1;
}
