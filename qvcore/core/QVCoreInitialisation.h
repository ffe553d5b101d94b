#pragma once
// The start-up object: constructing it brings up, in this order, the shared logger (so that it
// listens before anything is logged), the shared network manager (its queues, its reachability
// monitor, the hits saved by the previous run and the network record) and the shared core
// variables (the SDK identifier and the browser user agent). It keeps no reference to them:
// they live for the rest of the process.
//
// Constructing it again, or calling init() again, creates nothing new: each shared instance is
// initialised once, also when it was asked for before the start-up object was made. init() runs
// entirely on the caller's thread; a first use of the same shared instance on another thread at
// the same moment waits for it. Nothing throws.
//
// This is one of the two places of the library that reach above their own layer: it creates the
// logger, the network manager and the core variables.
#include <qvcore/core/QVExport.h>
#include <qvcore/core/QVObject.h>

class QV_EXPORT QVCoreInitialisation : public QVObject {
 public:
  // Runs init().
  QVCoreInitialisation();
  ~QVCoreInitialisation() override;

  // Obtains the shared QVLogger, QVNetworkManager and QVCoreVariables, in this order.
  QVCoreInitialisation* init();
};
