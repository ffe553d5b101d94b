// The life-cycle component with the whole core: a SIGTERM that arrives while hits wait leaves
// them in the offline hits file, and the next start queues them again.
#include "support/FakeBluetooth.h"
#include "support/ForkedChild.h"
#include "support/TempLibrary.h"

#include <qvcore/archive/QVKeyedUnarchiver.h>
#include <qvcore/core/QVConstants.h>
#include <qvcore/core/QVCoreInitialisation.h>
#include <qvcore/delivery/QVNetworkManager.h>
#include <qvcore/platform/QVMainQueue.h>
#include <qvcore/platform/QVPlatform.h>
#include <qvcore/platform/linux/QVLinuxFileSystem.h>
#include <qvcore/platform/linux/QVLinuxLifeCycle.h>
#include <qvcore/testing/QVScriptedReachability.h>

#include <gtest/gtest.h>

#include <csignal>
#include <set>
#include <string>
#include <unistd.h>

namespace {

// Plays one scenario across two processes that share a temporary library directory. A child starts
// the core offline, posts three hits and sends itself SIGTERM. The parent then checks how the
// child ended, decodes the file it left and starts the core in its own process to see the hits
// queued again.
TEST(LifeCycle, ASigtermWithHitsWaitingSavesThemForTheNextStart) {
  qvtest::TempLibrary library;
  qvtest::ForkedChild child([](qvtest::ForkedChild&) {
    QVLinuxLifeCycle::Options options;
    options.followLogind = false;
    QVLinuxLifeCycle lifeCycle(options);  // before the queues' workers start
    // Offline from the start, so the hits stay in the queue and are still waiting when the signal
    // comes.
    QVPlatform::setReachabilityFactory(std::make_shared<QVScriptedReachabilityFactory>(QVNotReachable));
    QVPlatform::setBluetooth(std::make_shared<qvtest::FakeBluetooth>(QVBluetoothAuthorizationDenied));
    QVCoreInitialisation start;
    for (int i = 0; i < 3; ++i)
      QVNotificationCenter::defaultCenter()->post(QVNotification{
          kQVNotification_HTTPRequest, nullptr, QVValue{{"url", "https://collector.example/hit?n=" + std::to_string(i)}}});
    ::kill(::getpid(), SIGTERM);
    QVMainQueue::main().run();
    return 0;
  });
  ASSERT_EQ(child.wait(), 0) << "the process ended by the signal's default action";

  // The file is a keyed archive that holds the list of records under the same name as the file.
  auto bytes = QVLinuxFileSystem().readFile(library.library() + "/QVPrivateDocuments/offlineHits");
  ASSERT_TRUE(bytes) << "no offline hits file";
  QVKeyedUnarchiver unarchiver(*bytes);
  ASSERT_TRUE(unarchiver.valid());
  auto list = unarchiver.decodeObjectForKey("offlineHits");
  ASSERT_TRUE(list && list->is_array());
  // A set, so the order of the saved records does not matter.
  std::set<std::string> urls;
  for (const auto& record : *list)
    if (record.contains("url") && record["url"].is_string()) urls.insert(record["url"].get<std::string>());
  EXPECT_EQ(urls, (std::set<std::string>{"https://collector.example/hit?n=0", "https://collector.example/hit?n=1",
                                         "https://collector.example/hit?n=2"}));

  // The next start queues them again.
  QVPlatform::setReachabilityFactory(std::make_shared<QVScriptedReachabilityFactory>(QVNotReachable));
  QVPlatform::setBluetooth(std::make_shared<qvtest::FakeBluetooth>(QVBluetoothAuthorizationDenied));
  // The offline factory is already in place, so the restored hits cannot go out before they are
  // counted: one operation for each of n=0, 1 and 2.
  QVCoreInitialisation start;
  EXPECT_EQ(QVNetworkManager::sharedInstance()->operationQueue()->operationCount(), 3u);
}

}  // namespace
