// Nothing that outside data carries changes which file is read or written or which SQL runs.
// - Settings keys come from configurations (the configuration's name) and from the sibling
//   modules; whatever SQL, path or wildcard text a key holds, it names its own row and nothing
//   else, and no file appears anywhere but the settings database.
// - A configuration's name reaches the bundle (the shipped copy "<name>.json"), the settings
//   key and the download URL: no name reads a file outside the bundle, and none moves the
//   download to another host.
#include "DeliveryRig.h"

#include <qvcore/configuration/QVConfigurationFile.h>
#include <qvcore/delivery/QVHTTPOperation.h>
#include <qvcore/platform/QVPlatform.h>
#include <qvcore/platform/linux/QVSQLiteSettingsStore.h>
#include <qvcore/testing/QVMemorySettingsStore.h>
#include <qvcore/util/QVUserDefaults.h>

#include "support/TempLibrary.h"

#include <gtest/gtest.h>

#include <curl/curl.h>
#include <sqlite3.h>

#include <fstream>
#include <unistd.h>

#include <filesystem>
#include <set>
#include <string>
#include <vector>

namespace {

using namespace std::string_literals;

const std::vector<std::string> kHostileKeys = {
    "'); DROP TABLE settings; --",
    "x' OR '1'='1",
    "\"; DELETE FROM settings; --",
    "configuration_'||(SELECT group_concat(key) FROM settings)||'",
    "%",
    "_",
    "*",
    "a\0b"s,
    "a",
    "",
    "../../../../tmp/qvcore-outside",
    "/etc/passwd",
    "file:outside.db?mode=rwc",
    "configuration_../../Bundle/privacy",
    "ATTACH DATABASE '/tmp/qvcore-outside.db' AS x; --",
    "\xff\xfe not UTF-8",
    std::string(100000, 'k'),
};

std::set<std::string> filesUnder(const std::string& root) {
  std::set<std::string> files;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(root))
    if (!entry.is_directory()) files.insert(std::filesystem::relative(entry.path(), root).string());
  return files;
}

// The names of the tables, views, indexes and triggers in the database file, and its row count.
std::pair<std::set<std::string>, long> schemaOf(const std::string& path) {
  sqlite3* db = nullptr;
  std::pair<std::set<std::string>, long> result{{}, -1};
  if (sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK) {
    sqlite3_close(db);
    return result;
  }
  sqlite3_stmt* statement = nullptr;
  sqlite3_prepare_v2(db, "SELECT type || ' ' || name FROM sqlite_master", -1, &statement, nullptr);
  while (sqlite3_step(statement) == SQLITE_ROW)
    result.first.insert(reinterpret_cast<const char*>(sqlite3_column_text(statement, 0)));
  sqlite3_finalize(statement);
  sqlite3_prepare_v2(db, "SELECT count(*) FROM settings", -1, &statement, nullptr);
  if (sqlite3_step(statement) == SQLITE_ROW) result.second = sqlite3_column_int64(statement, 0);
  sqlite3_finalize(statement);
  sqlite3_close(db);
  return result;
}

TEST(OutsideInput, SettingsKeysHoldingSQLPathsOrWildcardsNameOnlyTheirOwnRow) {
  qvtest::TempLibrary library;
  const std::string database = QVSQLiteSettingsStore::pathInLibrary(library.library());
  auto before = [&] {
    QVUserDefaults::saveInfoToUserDefaults_forLabel(QVValue("first"), "first");
    return schemaOf(database).first;
  }();
  ASSERT_FALSE(before.empty());

  QVMemorySettingsStore memory;
  for (std::size_t i = 0; i < kHostileKeys.size(); ++i) {
    QVUserDefaults::saveInfoToUserDefaults_forLabel(QVValue("value " + std::to_string(i)), kHostileKeys[i]);
    ASSERT_TRUE(memory.setValue(kHostileKeys[i], QVValue("value " + std::to_string(i))));
  }
  for (std::size_t i = 0; i < kHostileKeys.size(); ++i) {
    EXPECT_EQ(QVUserDefaults::retrieveInfoFromUserDefaults(kHostileKeys[i]), QVValue("value " + std::to_string(i)))
        << "key #" << i;
  }
  EXPECT_EQ(QVUserDefaults::retrieveInfoFromUserDefaults("first"), QVValue("first"));
  EXPECT_FALSE(QVUserDefaults::retrieveInfoFromUserDefaults("b").has_value());  // "_" and "%" match nothing else

  // Removing the wildcard keys removes them alone.
  for (const char* key : {"%", "_", "*"}) {
    QVUserDefaults::saveInfoToUserDefaults_forLabel(std::nullopt, key);
    ASSERT_TRUE(memory.setValue(key, std::nullopt));
  }
  for (std::size_t i = 0; i < kHostileKeys.size(); ++i) {
    EXPECT_EQ(QVUserDefaults::retrieveInfoFromUserDefaults(kHostileKeys[i]).has_value(),
              memory.value(kHostileKeys[i]).has_value())
        << "key #" << i;
  }

  // The database has the same schema and one row per key, and no file appeared anywhere else.
  auto [after, rows] = schemaOf(database);
  EXPECT_EQ(after, before);
  EXPECT_EQ(rows, static_cast<long>(1 + kHostileKeys.size() - 3));
  for (const std::string& file : filesUnder(library.root()))
    EXPECT_EQ(file.rfind("Library/Preferences", 0), 0u) << "unexpected file " << file;
  EXPECT_FALSE(std::filesystem::exists("/tmp/qvcore-outside"));
  EXPECT_FALSE(std::filesystem::exists("/tmp/qvcore-outside.db"));
}

// The host of a URL as libcurl (the client that sends it) reads it; empty when it has none.
std::string hostOf(const std::string& url) {
  std::string result;
  CURLU* handle = curl_url();
  char* host = nullptr;
  if (curl_url_set(handle, CURLUPART_URL, url.c_str(), CURLU_NON_SUPPORT_SCHEME) == CURLUE_OK &&
      curl_url_get(handle, CURLUPART_HOST, &host, 0) == CURLUE_OK && host)
    result = host;
  curl_free(host);
  curl_url_cleanup(handle);
  return result;
}

TEST(OutsideInput, ConfigurationNamesReadNoFileOutsideTheBundleAndKeepTheDownloadOnTheCDNHost) {
  qvrel::DeliveryRig rig(QVNotReachable);  // downloads wait in the held consent queue
  QVConfigurationFile::setConfigurationCDNHost(std::string("cdn.example"));
  // Valid configurations outside the bundle, where a name with a path in it would lead.
  for (const std::string& path : {rig.library.root() + "/secret.json", rig.library.library() + "/secret.json"})
    std::ofstream(path) << R"({"version": 99, "secret": true})";
  ASSERT_EQ(::symlink((rig.library.root() + "/secret.json").c_str(), (rig.library.bundle() + "/linked.json").c_str()), 0);
  const std::string absolute = rig.library.root() + "/secret";
  const std::vector<std::string> names = {
      "../secret", "../Library/secret", absolute, "./../secret", "..", ".", "linked", "sub/../../secret",
      "secret\0x"s, "'; DROP TABLE settings; --", "@evil.example/x", "x?host=evil.example#", "%2e%2e/secret",
      "/../../../../../../../" + absolute.substr(1),
  };
  // The control: a name that is a resource of the bundle is read.
  std::ofstream(rig.library.bundle() + "/good.json") << R"({"version": 1})";
  auto good = std::make_shared<QVConfigurationFile>();
  good->setSiteID_fileID_fileName_andVersionPath(1, 2, "good", std::string("version"));
  ASSERT_EQ(good->getFullJSON(), std::optional<std::string>(R"({"version": 1})"));

  std::atomic<int> refused{0};  // names that make no valid URL: refused before anything is sent
  QVObservation errors([&](const QVNotification&) { refused.fetch_add(1); });
  QVNotificationCenter::defaultCenter()->addObserver(errors, std::string(kQVNotification_HTTPRequestError));
  std::vector<std::shared_ptr<QVConfigurationFile>> files;
  for (const std::string& name : names) {
    auto file = std::make_shared<QVConfigurationFile>();
    file->setSiteID_fileID_fileName_andVersionPath(1, 2, name, std::string("version"));
    EXPECT_FALSE(file->getFullJSON().has_value()) << "configuration " << name << " read a file outside the bundle";
    EXPECT_FALSE(QVUserDefaults::retrieveInfoFromUserDefaults("configuration_" + name).has_value()) << name;
    files.push_back(file);
  }
  // Every download request was refused for its URL or went to the consent queue for the CDN host.
  auto queued = rig.manager()->consentQueue()->operations();
  EXPECT_EQ(queued.size() + static_cast<std::size_t>(refused.load()), names.size() + 1);
  for (const auto& operation : queued) {
    auto* http = dynamic_cast<QVHTTPOperation*>(operation.get());
    ASSERT_NE(http, nullptr);
    auto record = http->userInfo();
    ASSERT_TRUE(record && (*record)["url"].is_string());
    const std::string url = (*record)["url"].get<std::string>();
    EXPECT_EQ(hostOf(url), "cdn.example") << url;
  }
  errors.close();
  QVConfigurationFile::setConfigurationCDNHost(std::nullopt);
}

}  // namespace
