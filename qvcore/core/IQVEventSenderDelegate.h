#pragma once
#include <qvcore/core/QVExport.h>
#include <qvcore/core/QVObject.h>

#include <memory>

class QVNotificationCenter;

// The role of an owner of a QVEventSender.
class QV_EXPORT IQVEventSenderDelegate {
 public:
  virtual ~IQVEventSenderDelegate() = default;
  // Hands `center` to the owner's event ends; only later posts and registrations use it.
  virtual void changeNotificationCenter(std::shared_ptr<QVNotificationCenter> center) = 0;
};
