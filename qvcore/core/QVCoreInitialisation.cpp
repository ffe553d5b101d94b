// The start-up object reaches above the core layer by its nature: it brings up the logger, the
// network manager and the core variables.
#include <qvcore/core/QVCoreInitialisation.h>

#include <qvcore/data/QVCoreVariables.h>
#include <qvcore/delivery/QVNetworkManager.h>
#include <qvcore/log/QVLogger.h>

QVCoreInitialisation::QVCoreInitialisation() { init(); }

QVCoreInitialisation::~QVCoreInitialisation() = default;

QVCoreInitialisation* QVCoreInitialisation::init() {
  // The logger first, so that it already hears the events of the next two.
  QVLogger::sharedInstance();
  QVNetworkManager::sharedInstance();
  QVCoreVariables::sharedInstance();
  return this;
}
