// Settings values through the stores and back. Keys and values reach the persistent settings
// from configurations, downloads and the sibling modules, so any bytes may arrive:
// - the SQLite store and the in-memory store accept and refuse the same values;
// - a value that was accepted reads back equal from both, also through QVUserDefaults;
// - a key is only ever a key: whatever SQL text it holds, it names its own row and nothing else
//   (the canary row stays as it was, and removing the key leaves nothing behind).
//
// Input: one mode byte, then the key up to the first zero byte, then the value's bytes. The mode
// says what the value is: the text itself, the JSON it parses to, the text inside an array (a
// container's texts must be UTF-8), a double made of its first eight bytes, or absent.
#include <qvcore/core/QVJson.h>
#include <qvcore/platform/QVPlatform.h>
#include <qvcore/platform/linux/QVSQLiteSettingsStore.h>
#include <qvcore/testing/QVMemorySettingsStore.h>
#include <qvcore/util/QVUserDefaults.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unistd.h>

namespace {

class SilentLog : public QVSystemLog {
 public:
  void write(std::string_view) override {}
};

struct Stores {
  std::string directory;
  std::shared_ptr<QVSQLiteSettingsStore> sqlite;
  QVMemorySettingsStore memory;
};

constexpr std::string_view kCanaryKey = "canary";
const QVValue kCanary = "untouched";

std::string makeDirectory() {
  // tmpfs when there is one: the store syncs every save, which a disk would make slow.
  for (const char* base : {"/dev/shm", "/tmp"}) {
    std::string pattern = std::string(base) + "/qvcore-fuzz-settings-XXXXXX";
    if (::mkdtemp(pattern.data()) != nullptr) return pattern;
  }
  std::abort();
}

Stores& stores() {
  static Stores* made = [] {
    auto* s = new Stores;
    s->directory = makeDirectory();
    std::atexit([] { std::filesystem::remove_all(stores().directory); });
    QVPlatform::setSystemLog(std::make_shared<SilentLog>());
    s->sqlite = std::make_shared<QVSQLiteSettingsStore>(QVSQLiteSettingsStore::pathInLibrary(s->directory));
    QVPlatform::setSettings(s->sqlite);
    if (!s->sqlite->setValue(kCanaryKey, kCanary)) std::abort();
    return s;
  }();
  return *made;
}

bool same(const std::optional<QVValue>& a, const std::optional<QVValue>& b) { return a == b; }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  Stores& s = stores();
  const unsigned mode = data[0] % 5;
  std::string_view rest(reinterpret_cast<const char*>(data) + 1, size - 1);
  const std::size_t zero = rest.find('\0');
  const std::string key(rest.substr(0, zero));
  const std::string_view bytes = zero == std::string_view::npos ? std::string_view() : rest.substr(zero + 1);
  if (key == kCanaryKey) return 0;

  std::optional<QVValue> value;
  switch (mode) {
    case 0:
      value = QVValue(std::string(bytes));
      break;
    case 1:
      value = qv::parseJson(bytes);
      if (!value) return 0;
      break;
    case 2:
      value = QVValue::array({std::string(bytes), QVValue::object({{std::string(bytes), 1}})});
      break;
    case 3: {
      double real = 0;
      if (!bytes.empty()) std::memcpy(&real, bytes.data(), std::min(bytes.size(), sizeof real));
      value = QVValue::object({{"n", real}});
      break;
    }
    default:
      break;  // absent: removes the key
  }

  const bool inMemory = s.memory.setValue(key, value);
  const bool onDisk = s.sqlite->setValue(key, value);
  if (inMemory != onDisk) std::abort();
  if (onDisk) {
    if (!same(s.memory.value(key), value) || !same(s.sqlite->value(key), value)) std::abort();
    if (!same(QVUserDefaults::retrieveInfoFromUserDefaults(key), value)) std::abort();
  }

  // The same through the facade, then the key removed again so that the file stays small.
  QVUserDefaults::saveInfoToUserDefaults_forLabel(value, key);
  if (onDisk && !same(QVUserDefaults::retrieveInfoFromUserDefaults(key), value)) std::abort();
  if (!s.sqlite->setValue(key, std::nullopt) || s.sqlite->value(key).has_value()) std::abort();
  (void)s.memory.setValue(key, std::nullopt);
  if (!same(s.sqlite->value(kCanaryKey), kCanary)) std::abort();
  return 0;
}
