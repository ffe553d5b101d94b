#pragma once
// The default center as the event ends see it: they compare against it and point at it without
// taking a reference, which is safe because it is never destroyed.
class QVNotificationCenter;

namespace qv::detail {

QVNotificationCenter& defaultCenterInstance();

}  // namespace qv::detail
