// Configuration texts from outside (the shipped copy, the stored copy, a download): a text goes
// through the reader, the version at a version path, the leaf lookup and the date reading, and
// two texts through the replacement rule.
// - Nothing fails, and a version is a plain function of the text and the path.
// - A date in the documented shape that is a real calendar date and time reads as the whole
//   days since 1970 that a plain restatement computes here (cut toward zero).
// - The replacement rule stores the new text exactly when its version is greater than the old
//   one's, and version() is then the stored text's version.
//
// Input: the version path (up to the first zero byte; none when the input has no zero byte),
// the old text (up to the next zero byte) and the new text.
#include <qvcore/configuration/QVConfigurationFile.h>
#include <qvcore/configuration/internal/QVConfigurationJSON.h>
#include <qvcore/core/QVDebug.h>
#include <qvcore/platform/QVPlatform.h>
#include <qvcore/testing/QVMemorySettingsStore.h>
#include <qvcore/util/QVUserDefaults.h>

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace {

int digits(std::string_view t, std::size_t from, std::size_t count) {
  int value = 0;
  for (std::size_t i = from; i < from + count; ++i) value = value * 10 + (t[i] - '0');
  return value;
}

bool allDigits(std::string_view t, std::size_t from, std::size_t count) {
  for (std::size_t i = from; i < from + count; ++i)
    if (t[i] < '0' || t[i] > '9') return false;
  return true;
}

// Days from 1970-01-01 to y-m-d in the proleptic Gregorian calendar.
long daysFromCivil(long y, unsigned m, unsigned d) {
  y -= m <= 2;
  const long era = (y >= 0 ? y : y - 399) / 400;
  const unsigned yoe = static_cast<unsigned>(y - era * 400);
  const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + static_cast<long>(doe) - 719468;
}

// The whole days the text spells, when it is a date the restatement is sure of: years 1 to
// 9999, a real day of its month, a time of day, a zone up to 14 hours away.
std::optional<int> expectedDays(std::string_view t) {
  if (t.size() < 20 || !allDigits(t, 0, 4) || t[4] != '-' || !allDigits(t, 5, 2) || t[7] != '-' ||
      !allDigits(t, 8, 2) || t[10] != 'T' || !allDigits(t, 11, 2) || t[13] != ':' || !allDigits(t, 14, 2) ||
      t[16] != ':' || !allDigits(t, 17, 2))
    return std::nullopt;
  const int year = digits(t, 0, 4), month = digits(t, 5, 2), day = digits(t, 8, 2);
  const int hour = digits(t, 11, 2), minute = digits(t, 14, 2), second = digits(t, 17, 2);
  static const int lengths[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  const bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
  if (year < 1 || month < 1 || month > 12 || day < 1 || day > lengths[month - 1] + (month == 2 && leap)) return std::nullopt;
  if (hour > 23 || minute > 59 || second > 59) return std::nullopt;
  const std::string_view zone = t.substr(19);
  long offset = 0;
  if (zone != "Z") {
    int zh, zm;
    if (zone.size() == 5 && (zone[0] == '+' || zone[0] == '-') && allDigits(zone, 1, 4)) {
      zh = digits(zone, 1, 2);
      zm = digits(zone, 3, 2);
    } else if (zone.size() == 6 && (zone[0] == '+' || zone[0] == '-') && allDigits(zone, 1, 2) && zone[3] == ':' &&
               allDigits(zone, 4, 2)) {
      zh = digits(zone, 1, 2);
      zm = digits(zone, 4, 2);
    } else {
      return std::nullopt;
    }
    if (zh > 14 || zm > 59) return std::nullopt;
    offset = (zone[0] == '+' ? 1 : -1) * (zh * 3600L + zm * 60L);
  }
  const double seconds = static_cast<double>(daysFromCivil(year, month, day)) * 86400.0 + hour * 3600.0 +
                         minute * 60.0 + second - static_cast<double>(offset);
  return static_cast<int>(std::trunc(seconds / 86400.0));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const bool setUp = [] {
    QVDebug::setDebugLevel(6);  // no "Error getting branch" lines
    QVPlatform::setSettings(std::make_shared<QVMemorySettingsStore>());
    return true;
  }();
  (void)setUp;

  std::string_view input(reinterpret_cast<const char*>(data), size);
  std::optional<std::string> path;
  if (std::size_t zero = input.find('\0'); zero != std::string_view::npos) {
    path = std::string(input.substr(0, zero));
    input.remove_prefix(zero + 1);
  }
  const std::size_t split = input.find('\0');
  const std::string oldText(input.substr(0, split));
  const std::string newText(split == std::string_view::npos ? std::string_view() : input.substr(split + 1));

  // The date reading, on the old text as a whole.
  const std::int32_t days = QVConfigurationFile::parseDateString(oldText);
  if (std::optional<int> expected = expectedDays(oldText); expected && days != *expected) std::abort();

  // The reader, the leaf and the version.
  QVConfigurationFile file;
  file.setVersionPath(path);
  file.setSharedName(std::string("configuration_fuzz"));
  const std::optional<QVValue> parsed = qv::detail::parseConfigurationText(oldText);
  if (parsed && !parsed->is_structured()) std::abort();
  (void)QVConfigurationFile::getJsonLeaf_fromPath(parsed, path);
  const std::int32_t oldVersion = file.getVersionFromJSONObject(parsed);
  if (file.getVersionFromJSONObject(qv::detail::parseConfigurationText(oldText)) != oldVersion) std::abort();
  if (!path && oldVersion != 0) std::abort();  // no version path, version 0
  const std::int32_t newVersion = file.getVersionFromJSONObject(qv::detail::parseConfigurationText(newText));

  // The replacement rule, with the old text as the stored copy.
  QVUserDefaults::saveInfoToUserDefaults_forLabel(QVValue(oldText), "configuration_fuzz");
  file.updateConfigurationFromOldConf_toNew(oldText, newText);
  const std::optional<QVValue> stored = QVUserDefaults::retrieveInfoFromUserDefaults("configuration_fuzz");
  const bool replaced = oldText != newText && oldVersion < newVersion;
  if (stored != QVValue(replaced ? newText : oldText)) std::abort();
  if (file.version() != (replaced ? newVersion : oldVersion)) std::abort();
  (void)file.getJSONDictionary();
  (void)file.getJsonLeafFromPath(path);
  return 0;
}
