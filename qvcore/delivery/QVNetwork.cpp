/*
 * Resets the shared record's flags and carrier at initialisation, and renders them as JSON on top
 * of the additional properties.
 */
#include <qvcore/delivery/QVNetwork.h>

#include <qvcore/core/QVConstants.h>
#include <qvcore/util/QVUtils.h>

#include <utility>

QVNetwork::QVNetwork() = default;

QVNetwork::~QVNetwork() = default;

QVNetwork* QVNetwork::init() {
  // When begin() returns false, the current flags and carrier stay untouched.
  if (!QV_INIT_STATE.begin()) return this;
  initAdditionalProperties();
  QV_INIT_STATE.markInitialised();
  setBluetooth(false);
  setCellular(false);
  setWifi(false);
  setCarrier(std::string());
  return this;
}

QVDictionary QVNetwork::getJsonObject() const {
  QVDictionary json = getAdditionalProperties();
  // Anything but an object, null for example, is replaced by an empty one that can take keys.
  if (!json.is_object()) json = QVDictionary::object();
  QVUtils::setBool_forKey_onDict(wifi(), QVN_WIFI, &json);
  QVUtils::setBool_forKey_onDict(bluetooth(), QVN_BLUETOOTH, &json);
  QVUtils::setBool_forKey_onDict(cellular(), QVN_CELLULAR, &json);
  QVUtils::setString_forKey_onDict(carrier(), QVN_CARRIER, &json);
  return json;
}

std::optional<std::string> QVNetwork::carrier() const {
  // The copy is made under the lock, so a concurrent setCarrier() cannot change the text mid-read.
  std::lock_guard lock(carrierMutex_);
  return carrier_;
}

void QVNetwork::setCarrier(std::optional<std::string> carrier) {
  std::lock_guard lock(carrierMutex_);
  carrier_ = std::move(carrier);
}
