#pragma once
// The shared network record: whether the internet is reached over Wi-Fi (any route that is not
// cellular) or the cellular network, whether Bluetooth may be used and is powered on, and the
// mobile carrier's name, rendered with any additional properties as a JSON object for the
// sibling modules' hits.
//
// The network manager keeps the flags current: it fills them at its start, on every
// reachability change and on every Bluetooth state callback. The carrier is the host's to set.
//
// Threads: each of the four fields is read and written atomically on its own; a pair of writes
// (cellular, then wifi) is not one step, so a reader may see the state between them. The
// additional properties take no lock (as for every record with additional properties): callers
// that change them from several threads serialise their calls.
#include <qvcore/core/QVExport.h>
#include <qvcore/core/QVSingleton.h>
#include <qvcore/core/QVValue.h>
#include <qvcore/data/QVAdditionalProperties.h>

#include <atomic>
#include <mutex>
#include <optional>
#include <string>

class QV_EXPORT QVNetwork : public QVAdditionalProperties, public QVSharedInstance<QVNetwork> {
 public:
  QVNetwork();
  ~QVNetwork() override;

  // Empty additional properties, the three flags NO and the carrier the empty text.
  QVNetwork* init();

  // A new dictionary: the additional properties, then "wifi", "bluetooth" and "cellular" as
  // JSON booleans and "carrier" when it is a non-empty text.
  QVDictionary getJsonObject() const;

  bool bluetooth() const { return bluetooth_.load(std::memory_order_acquire); }
  void setBluetooth(bool on) { bluetooth_.store(on, std::memory_order_release); }
  bool cellular() const { return cellular_.load(std::memory_order_acquire); }
  void setCellular(bool on) { cellular_.store(on, std::memory_order_release); }
  bool wifi() const { return wifi_.load(std::memory_order_acquire); }
  void setWifi(bool on) { wifi_.store(on, std::memory_order_release); }
  std::optional<std::string> carrier() const;
  void setCarrier(std::optional<std::string> carrier);

 private:
  std::atomic<bool> bluetooth_{false};
  std::atomic<bool> cellular_{false};
  std::atomic<bool> wifi_{false};
  mutable std::mutex carrierMutex_;
  std::optional<std::string> carrier_ = std::string();
};
