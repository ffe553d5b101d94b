/*
 * Checks a configuration file object through its whole life: set-up, the copy shipped in the
 * bundle, the download answer, the choice between two copies, and the readers. A set-up takes a
 * shipped copy into the store and then posts a download request; no server is needed, because the
 * tests post the answer themselves as a notification. Store entries, CDN host and debug level live
 * outside the object, so a test prepares them before the call that reads them. Captured log lines
 * are drained by each take, so a take whose result is dropped separates the set-up's lines from
 * those under test.
 */
#include "ConfigurationSupport.h"

#include <qvcore/configuration/internal/QVConfigurationJSON.h>

#include <sys/stat.h>
#include <unistd.h>

#include <functional>
#include <memory>

namespace {

using qvtest::ConfigurationTest;
using qvtest::EventRecorder;
using qvtest::RecordingFile;
using Lines = std::vector<std::string>;

// ---- Set-up ---------------------------------------------------------------------------------

TEST_F(ConfigurationTest, SetUpStoresTheFieldsFormsTheKeyAndTheCdnUrl) {
  // The URL is put together from host, site, file and name, here 12, 3 and "P". The version path
  // "v" has no part in it: it only says where in the JSON the version is found.
  QVConfigurationFile file;
  file.setSiteID_fileID_fileName_andVersionPath(12, 3, "P", "v");
  EXPECT_EQ(file.siteID(), 12);
  EXPECT_EQ(file.fileID(), 3);
  EXPECT_EQ(file.offlineName(), "P");
  EXPECT_EQ(file.versionPath(), "v");
  EXPECT_EQ(file.sharedName(), "configuration_P");
  EXPECT_EQ(file.baseURL(), "https://cdn.example.test/mobile/12/3/P.json");
  ASSERT_NE(file.senderDelegate(), nullptr);
  ASSERT_NE(file.listenerDelegate(), nullptr);
  EXPECT_EQ(file.senderDelegate()->parent(), &file);
  EXPECT_EQ(file.listenerDelegate()->parent(), file.listenerParent());  // hands events to the file
}

TEST_F(ConfigurationTest, UrlGivenIsKeptEvenEmptyAndSetUpVariantsFillTheirDefaults) {
  // An absent URL and an empty one are different inputs. Absent means that the CDN URL is built,
  // while "" is a URL the caller gave and stays "", so a test for emptiness in place of presence
  // would break the second object.
  QVConfigurationFile given, empty, named, plain;
  given.setSiteID_fileID_fileName_versionPath_andURL(1, 2, "P", std::nullopt, "https://elsewhere/p");
  empty.setSiteID_fileID_fileName_versionPath_andURL(1, 2, "P", "v", "");
  // This variant takes no site or file number, so both stay 0 and still appear in the URL as
  // /mobile/0/0/.
  named.setFilename_versionPath_andURL("Q", "a/b", std::nullopt);
  // The numbers are written in plain decimal without a range check: a negative one and the largest
  // 32-bit value both pass through unchanged.
  plain.setSiteID_fileID_andFileName(-5, 2147483647, "R");
  EXPECT_EQ(given.baseURL(), "https://elsewhere/p");
  EXPECT_EQ(empty.baseURL(), "");
  EXPECT_EQ(named.baseURL(), "https://cdn.example.test/mobile/0/0/Q.json");
  EXPECT_EQ(named.siteID(), 0);
  EXPECT_EQ(named.versionPath(), "a/b");
  EXPECT_EQ(plain.baseURL(), "https://cdn.example.test/mobile/-5/2147483647/R.json");
  EXPECT_EQ(plain.versionPath(), std::nullopt);
}

TEST_F(ConfigurationTest, CdnHostIsAProcessSettingWithoutBuiltInValue) {
  // Absent is a state of its own for the host. A set-up still builds its URL then, with nothing
  // between the second and third slash, so the URL alone doesn't show that a download is possible.
  QVConfigurationFile::setConfigurationCDNHost(std::nullopt);
  EXPECT_EQ(QVConfigurationFile::configurationCDNHost(), std::nullopt);
  QVConfigurationFile unset;
  unset.setSiteID_fileID_andFileName(12, 3, "P");
  EXPECT_EQ(unset.baseURL(), "https:///mobile/12/3/P.json");

  QVConfigurationFile::setConfigurationCDNHost("127.0.0.1:8443");
  QVConfigurationFile withPort;
  withPort.setSiteID_fileID_andFileName(12, 3, "P");
  EXPECT_EQ(withPort.baseURL(), "https://127.0.0.1:8443/mobile/12/3/P.json");
  EXPECT_EQ(unset.baseURL(), "https:///mobile/12/3/P.json");  // only later set-ups see a change
}

TEST_F(ConfigurationTest, SetUpRegistersTheNamesOnItsOwnTheManagersAndTheLoggersListeners) {
  auto center = QVNotificationCenter::defaultCenter();
  // Registrations on the manager and the logger outlive the file, as the last two checks show. A
  // name that no other test here uses keeps such leftovers out of these exact counts.
  const std::string name = "Registrations";
  {
    QVConfigurationFile file;
    file.setSiteID_fileID_andFileName(0, 0, name);
    EXPECT_EQ(center->observerCount(qvtest::responseName(name)), 2u);  // the file's own, the logger's
    EXPECT_EQ(center->observerCount(qvtest::requestName(name)), 2u);   // the manager's, the logger's
    EXPECT_EQ(center->observerCount(qvtest::changedName(name)), 1u);   // the logger's

    // A second set-up of the same object: new ends, every name registered again, the old
    // listener's registration gone.
    file.setSiteID_fileID_andFileName(0, 0, name);
    // Each set-up adds two registrations for the response name, and the second one also removes
    // the old listener: 2 + 2 - 1 = 3. The request and changed names lose nothing, so they double,
    // from 2 to 4 and from 1 to 2.
    EXPECT_EQ(center->observerCount(qvtest::responseName(name)), 3u);
    EXPECT_EQ(center->observerCount(qvtest::requestName(name)), 4u);
    EXPECT_EQ(center->observerCount(qvtest::changedName(name)), 2u);
  }
  // Teardown ends the file's own registration; those on the manager and the logger stay.
  EXPECT_EQ(center->observerCount(qvtest::responseName(name)), 2u);
  EXPECT_EQ(center->observerCount(qvtest::requestName(name)), 4u);
}

TEST_F(ConfigurationTest, DownloadRequestCarriesTheUrlAndTheConfigurationMarker) {
  // The recorder must exist before the set-up, because the set-up itself posts the first request.
  // The explicit download call further down then makes the second.
  EventRecorder requests(qvtest::requestName("P"));
  QVConfigurationFile file;
  file.setSiteID_fileID_fileName_andVersionPath(12, 3, "P", "v");
  auto events = requests.events();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].object, &file);
  // The whole user info is compared, so an additional key would fail here as much as a missing
  // one.
  EXPECT_EQ(events[0].userInfo,
            (QVValue{{"url", "https://cdn.example.test/mobile/12/3/P.json"}, {"HTTPURLResponse", "configuration"}}));

  file.downloadConfigurationUpdate();
  EXPECT_EQ(requests.count(), 2u);
  // No shipped copy and nothing stored: the asset line, then one check line per request.
  EXPECT_EQ(out.takeLines(), (Lines{"Couldn't find configuration P in assets: " + library.bundle() +
                                        "/P.json: No such file or directory",
                                    "Checking for update in privacy configuration: P",
                                    "Checking for update in privacy configuration: P"}));
}

TEST_F(ConfigurationTest, NameIsPercentEncodedAsOnePathSegmentOfTheCdnUrlOnly) {
  // Letters, digits and "-", "_", ".", "~" stay; other bytes become a percent sign and two hex
  // digits. Escaping works on bytes, so the two-byte é gives two escapes, and "%" itself becomes
  // "%25", which keeps a name that looks escaped from being read as such. ".." needs no escape,
  // since with ".json" added the segment is "...json" and no longer a step upwards.
  struct Case {
    const char* name;
    const char* segment;
  } cases[] = {
      {"a?b", "a%3Fb"},       {"x#y", "x%23y"},   {"my conf", "my%20conf"}, {"a/b", "a%2Fb"},
      {"100%", "100%25"},     {"..", ".."},       {"caf\xC3\xA9", "caf%C3%A9"}, {"A-z_0.9~", "A-z_0.9~"},
      {"k=v&x;y", "k%3Dv%26x%3By"},
  };
  for (const auto& c : cases) {
    // The request name contains the configuration's name, so each case needs a recorder of its
    // own, made before the set-up that posts.
    EventRecorder requests(qvtest::requestName(c.name));
    QVConfigurationFile file;
    file.setSiteID_fileID_andFileName(12, 3, c.name);
    EXPECT_EQ(file.baseURL(), std::string("https://cdn.example.test/mobile/12/3/") + c.segment + ".json") << c.name;
    EXPECT_EQ(file.offlineName(), c.name);
    EXPECT_EQ(file.sharedName(), std::string("configuration_") + c.name);
    EXPECT_EQ(requests.count(), 1u) << c.name;  // the request name keeps the name as it is
  }
  // A URL given by the caller is the caller's: kept as it is.
  QVConfigurationFile given;
  given.setSiteID_fileID_fileName_versionPath_andURL(0, 0, "my conf", std::nullopt, "https://h/my conf?x#y");
  EXPECT_EQ(given.baseURL(), "https://h/my conf?x#y");
}

TEST_F(ConfigurationTest, WithoutACdnHostNoRequestIsPostedAndOneLineSaysWhy) {
  const std::string why = "Configuration P is not downloaded: no configuration CDN host is set";
  // An unset host and an empty one must be refused alike, since both give the same URL without a
  // host.
  for (const std::optional<std::string>& host : {std::optional<std::string>(), std::optional<std::string>("")}) {
    QVConfigurationFile::setConfigurationCDNHost(host);
    EventRecorder requests(qvtest::requestName("P"));
    // The braces matter: with round brackets this line would declare a function that takes a
    // std::string, not create a recorder.
    EventRecorder errors{std::string(kQVNotification_HTTPRequestError)};
    // With a copy in the store the set-up doesn't complain about the missing shipped file, so the
    // two expected lines are exactly the refusals, one from the set-up and one from the explicit
    // call.
    setStored("P", R"({"v":1})");
    QVConfigurationFile file;
    file.setSiteID_fileID_fileName_andVersionPath(12, 3, "P", "v");
    EXPECT_EQ(file.baseURL(), "https:///mobile/12/3/P.json");
    file.downloadConfigurationUpdate();
    EXPECT_EQ(requests.count(), 0u);
    // A refusal is not a failed request: nobody who listens for HTTP errors hears of it, and the
    // log line is the only sign.
    EXPECT_EQ(errors.count(), 0u);
    EXPECT_EQ(out.takeLines(), (Lines{why, why}));

    // A URL given later is requested; so is the CDN URL of a set-up once a host is set.
    file.setBaseURL("https://elsewhere.test/P.json");
    file.downloadConfigurationUpdate();
    EXPECT_EQ(requests.count(), 1u);
    QVConfigurationFile::setConfigurationCDNHost("cdn.example.test");
    // The set-up posts by itself, which takes the count from one to two without another download
    // call.
    file.setSiteID_fileID_fileName_andVersionPath(12, 3, "P", "v");
    EXPECT_EQ(requests.count(), 2u);
    EXPECT_EQ(out.takeLines(), (Lines{"Checking for update in privacy configuration: P",
                                      "Checking for update in privacy configuration: P"}));
  }
}

// The suites print every level; here the configured level filters, so a line written at the
// wrong level shows.
TEST_F(ConfigurationTest, ConfigurationLinesAreWrittenAtTheirLevels) {
  struct Line {
    std::string text;  // a line that ends with ": " is compared by its beginning
    // The line is expected when this is at least the configured level.
    std::int32_t level;
  };
  auto assets = [&](const std::string& name) {
    return Line{"Couldn't find configuration " + name + " in assets: " + library.bundle() + "/" + name +
                    ".json: No such file or directory",
                2};
  };
  // The lines below have level 2 or 4. Configured 0 and 2 let both through, 3 and 4 leave only the
  // level 4 lines, and 5 leaves none, so a line written at a neighbouring level shows up in at
  // least one round.
  for (std::int32_t configured : {0, 2, 3, 4, 5}) {
    QVDebug::setDebugLevel(configured);
    // Each round has to start without a stored copy, or the first step would not print the assets
    // line.
    setStored("P", std::nullopt);
    // The three objects are made anew in each round and declared before the steps, which hold
    // references to them. Their end also ends their listeners; a file left over from an earlier
    // round would handle the posted answer too and print its lines twice.
    QVConfigurationFile file;
    QVConfigurationFile unparsable;
    QVConfigurationFile hostless;
    const std::vector<std::pair<std::function<void()>, std::vector<Line>>> steps{
        {[&] { file.setSiteID_fileID_fileName_andVersionPath(0, 0, "P", "v"); },
         {assets("P"), {"Checking for update in privacy configuration: P", 2}}},
        {[&] {
           // The copy is stored only now, after the set-up, so that the answer meets a version 3.
           // "<html>" has no version and counts as 0, so the stored copy wins and the texts are
           // logged because one of them does not parse.
           setStored("P", R"({"v":3})");
           postContent("P", "<html>");
         },
         {{"Error getting branch in JSON: v", 4},
          {"Either the offline or the new configuration is not valid", 4},
          {R"(Saved one: {"v":3})", 4},
          {"New one: <html>", 4}}},
        {[&] {
           setStored("P", "");
           file.getJSONDictionary();
         },
         {{"Error configuration is empty : P", 4}}},
        {[&] {
           setStored("Q", "{");
           // Only the two names are set, with no set-up: that is enough for reading, and it keeps
           // the assets and request lines out of this step.
           unparsable.setOfflineName("Q");
           unparsable.setSharedName("configuration_Q");
           unparsable.getJSONDictionary();
         },
         {{"Error parsing dictionnary from configuration : Q with error: ", 4}}},
        {[&] {
           // The host is missing just for this one set-up. It must be back before the next round,
           // whose first step expects a request line and not a refusal.
           QVConfigurationFile::setConfigurationCDNHost(std::nullopt);
           hostless.setSiteID_fileID_andFileName(0, 0, "R");
           QVConfigurationFile::setConfigurationCDNHost("cdn.example.test");
         },
         {assets("R"), {"Configuration R is not downloaded: no configuration CDN host is set", 2}}},
    };
    for (std::size_t i = 0; i < steps.size(); ++i) {
      steps[i].first();
      // Drained after each step, so that a line can't be counted for the step that follows.
      const Lines printed = out.takeLines();
      std::vector<const Line*> expected;
      for (const auto& line : steps[i].second)
        if (line.level >= configured) expected.push_back(&line);
      // This has to stop the test on a mismatch, since the loop below uses one index for both
      // lists.
      ASSERT_EQ(printed.size(), expected.size()) << "configured level " << configured << ", step " << i;
      for (std::size_t k = 0; k < printed.size(); ++k) {
        const std::string& want = expected[k]->text;
        // The text after the colon comes from the JSON parser, so only the part written by the
        // configuration code is compared.
        if (want.ends_with(": "))
          EXPECT_TRUE(printed[k].starts_with(want)) << printed[k];
        else
          EXPECT_EQ(printed[k], want) << "configured level " << configured << ", step " << i;
      }
    }
  }
  // The level is shared by the whole process. Back at 0, the later tests get to see the level 2
  // lines they expect.
  QVDebug::setDebugLevel(0);
}

// Without a set-up the name is empty. The request and response names are therefore built from ""
// here, to show that even a matching empty name neither posts a request nor stores the content
// "{}".
TEST_F(ConfigurationTest, FileThatWasNeverSetUpDoesNothing) {
  EventRecorder requests(qvtest::requestName(""));
  QVConfigurationFile file;
  file.downloadConfigurationUpdate();
  file.preSaveOfflineJSON();
  file.onNotificationReceived(QVNotification{qvtest::responseName(""), nullptr, QVValue{{"content", "{}"}}});
  EXPECT_EQ(requests.count(), 0u);
  EXPECT_EQ(file.version(), 0);
  EXPECT_EQ(file.senderDelegate(), nullptr);
  EXPECT_EQ(file.getFullJSON(), std::nullopt);
  EXPECT_EQ(out.takeLines(), Lines{});
}

// ---- The shipped copy -----------------------------------------------------------------------

TEST_F(ConfigurationTest, ShippedCopyBecomesTheStoredCopyWhenNoneExistsWhateverItHolds) {
  // With nothing in the store there is no comparison and thus no check: a text that isn't JSON is
  // stored as it is and gives version 0.
  writeShipped("Valid", R"({"v":7})");
  writeShipped("Invalid", "not json at all");
  QVConfigurationFile valid, invalid;
  valid.setSiteID_fileID_fileName_andVersionPath(0, 0, "Valid", "v");
  invalid.setSiteID_fileID_fileName_andVersionPath(0, 0, "Invalid", "v");
  EXPECT_EQ(stored("Valid"), R"({"v":7})");
  EXPECT_EQ(valid.version(), 7);
  EXPECT_EQ(stored("Invalid"), "not json at all");
  EXPECT_EQ(invalid.version(), 0);
  // The order shows the course of a set-up: the shipped copy is stored and its version read first,
  // which fails for "Invalid", and only then is the update requested.
  EXPECT_EQ(out.takeLines(), (Lines{"Checking for update in privacy configuration: Valid",
                                    "Error getting branch in JSON: v",
                                    "Checking for update in privacy configuration: Invalid"}));
}

TEST_F(ConfigurationTest, EmptyStoredCopyCountsAsNone) {
  setStored("P", "");
  writeShipped("P", R"({"v":1})");
  QVConfigurationFile file;
  file.setSiteID_fileID_fileName_andVersionPath(0, 0, "P", "v");
  EXPECT_EQ(stored("P"), R"({"v":1})");
}

// A version-0 candidate: an empty stored copy that counted as a copy of version 0 would keep
// itself, since only a strictly greater version replaces a stored copy.
TEST_F(ConfigurationTest, EmptyStoredCopyCountsAsNoneEvenForAVersionZeroCandidate) {
  struct Case {
    const char* label;
    std::optional<std::string> versionPath;
    const char* candidate;
  } cases[] = {
      {"version 0 at the path", "v", R"({"v":0})"},
      {"no version path", std::nullopt, R"({"w":7})"},
      {"no branch at the path", "v", R"({"w":7})"},
  };
  for (const auto& c : cases) {
    setStored("P", "");
    writeShipped("P", c.candidate);
    QVConfigurationFile shipped;
    shipped.setSiteID_fileID_fileName_versionPath_andURL(0, 0, "P", c.versionPath, std::nullopt);
    EXPECT_EQ(stored("P"), c.candidate) << "shipped, " << c.label;

    // The shipped file has to go before the second half, or the next set-up would fill the empty
    // entry from it and the posted answer would prove nothing.
    ASSERT_EQ(::unlink((library.bundle() + "/P.json").c_str()), 0);
    setStored("P", "");
    QVConfigurationFile downloaded;
    downloaded.setSiteID_fileID_fileName_versionPath_andURL(0, 0, "P", c.versionPath, std::nullopt);
    postContent("P", c.candidate);
    EXPECT_EQ(stored("P"), c.candidate) << "downloaded, " << c.label;
  }
}

TEST_F(ConfigurationTest, MissingShippedCopyWithAStoredCopyChangesNothingAndSaysNothing) {
  setStored("P", R"({"v":3})");
  QVConfigurationFile file;
  file.setSiteID_fileID_fileName_andVersionPath(0, 0, "P", "v");
  EXPECT_EQ(stored("P"), R"({"v":3})");
  // The version is that of the last save or comparison, not one read from the store on demand: 3
  // is stored, yet the object still reports 0.
  EXPECT_EQ(file.version(), 0);  // no comparison was made
  EXPECT_EQ(out.takeLines(), Lines{"Checking for update in privacy configuration: P"});
}

TEST_F(ConfigurationTest, ShippedCopyReplacesTheStoredOneOnlyWhenNewer) {
  // A date counts as whole days since 1 January 1970. 16 November 2022 is day 19312 at 14:20 and
  // at 23:30 alike, so the later time is not newer and the stored copy stays; midnight of the next
  // day gives 19313 and replaces it. The version expected is always that of the copy that remains.
  struct Case {
    const char* storedText;
    const char* shippedText;
    const char* expected;
    int version;
    bool hook;
  } cases[] = {
      {R"({"v":3})", R"({"v":4})", R"({"v":4})", 4, true},
      {R"({"v":3})", R"({"v":3, "x":1})", R"({"v":3})", 3, false},
      {R"({"v":5})", R"({"v":4})", R"({"v":5})", 5, false},
      {R"({"v":"2022-11-16T14:20:38+0000"})", R"({"v":"2022-11-16T23:30:00+0000"})",
       R"({"v":"2022-11-16T14:20:38+0000"})", 19312, false},
      {R"({"v":"2022-11-16T14:20:38+0000"})", R"({"v":"2022-11-17T00:00:00+0000"})",
       R"({"v":"2022-11-17T00:00:00+0000"})", 19313, true},
  };
  int i = 0;
  for (const auto& c : cases) {
    // Each case gets its own name and so its own store entry and shipped file; nothing carries
    // over from the case before.
    const std::string name = "Shipped" + std::to_string(i++);
    setStored(name, c.storedText);
    writeShipped(name, c.shippedText);
    auto file = std::make_shared<RecordingFile>();
    file->setSiteID_fileID_fileName_andVersionPath(0, 0, name, "v");
    EXPECT_EQ(stored(name), c.expected) << name;
    EXPECT_EQ(file->version(), c.version) << name;
    auto calls = file->takeCalls();
    // The count must be right before the first call is looked at, since the list is empty in the
    // cases without a replacement.
    ASSERT_EQ(calls.size(), c.hook ? 1u : 0u) << name;
    if (c.hook) {
      EXPECT_EQ(calls[0].oldText, c.storedText);
      EXPECT_EQ(calls[0].newText, c.shippedText);
      EXPECT_EQ(calls[0].storedAtCall, c.shippedText);  // called after the new text was stored
    }
  }
}

TEST_F(ConfigurationTest, BundleGivenBeforeTheSetUpIsUsedOneGivenAfterOnlyByLaterShippedReads) {
  const std::string other = library.root() + "/Other";
  ASSERT_EQ(::mkdir(other.c_str(), 0700), 0);
  // The versions rise from bundle to bundle because only a newer copy replaces a stored one. A
  // read from the wrong bundle therefore leaves a different number in the store: 1 would mean that
  // the default bundle was used.
  writeShipped("P", R"({"v":1})");
  writeShipped("P", R"({"v":2})", other);
  const std::string third = library.root() + "/Third";
  ASSERT_EQ(::mkdir(third.c_str(), 0700), 0);
  writeShipped("P", R"({"v":3})", third);

  QVConfigurationFile file;
  file.setBundle(std::make_shared<QVBundle>(other));
  file.setSiteID_fileID_fileName_andVersionPath(0, 0, "P", "v");
  EXPECT_EQ(stored("P"), R"({"v":2})");
  // Giving a bundle reads nothing by itself. The store changes only with the explicit call below,
  // which reads from the bundle set at that moment and finds 3 newer than 2.
  file.setBundle(std::make_shared<QVBundle>(third));
  EXPECT_EQ(stored("P"), R"({"v":2})");
  file.preSaveOfflineJSON();
  EXPECT_EQ(stored("P"), R"({"v":3})");
}

TEST_F(ConfigurationTest, NameThatWouldLeaveTheBundleFindsNoShippedCopyButKeepsItsUrlAndKey) {
  // Files that a path escape would reach.
  std::ofstream(library.root() + "/Escape.json") << R"({"v":9})";
  ::mkdir((library.bundle() + "/sub").c_str(), 0700);
  // This file lies inside the bundle, so its name is refused for the slash alone and not because
  // the path leads out.
  std::ofstream(library.bundle() + "/sub/Inner.json") << R"({"v":9})";

  struct Case {
    // A std::string and not a char pointer, because one name holds a zero byte: its length of 7 is
    // given (five letters, the zero, the "x"), where a pointer would end after "Inner".
    std::string name;
    std::string segment;  // in the URL
  } cases[] = {{"../Escape", "..%2FEscape"},
               {"sub/Inner", "sub%2FInner"},
               {std::string("Inner\0x", 7), "Inner%00x"},
               {"..", ".."}};
  for (const auto& c : cases) {
    QVConfigurationFile file;
    file.setSiteID_fileID_andFileName(1, 2, c.name);
    EXPECT_EQ(stored(c.name), std::nullopt);
    EXPECT_EQ(file.sharedName(), "configuration_" + c.name);
    EXPECT_EQ(file.baseURL(), "https://cdn.example.test/mobile/1/2/" + c.segment + ".json");
    auto lines = out.takeLines();
    ASSERT_GE(lines.size(), 2u);
    // Hits are blocked: nothing leaves, and only an error line may follow.
    for (std::size_t i = 2; i < lines.size(); ++i)
      EXPECT_EQ(lines[i].rfind("QVNotification: HTTP Request Error: ", 0), 0u) << lines[i];
    EXPECT_EQ(lines[0], "Couldn't find configuration " + c.name + " in assets: \"" + c.name +
                            "\" cannot name a file inside the bundle " + library.bundle());
    EXPECT_EQ(lines[1], "Checking for update in privacy configuration: " + c.name);
  }
}

TEST_F(ConfigurationTest, UnreadableShippedCopyGivesTheAssetsLineWithTheCause) {
  // Opening a FIFO for reading normally waits for a writer. The kind of file has to be checked
  // without such a wait, or the set-up would hang here.
  ASSERT_EQ(::mkfifo((library.bundle() + "/Fifo.json").c_str(), 0600), 0);
  // The link's target does not exist. The message still speaks of a link and not of a missing
  // file, which shows that the link itself is examined.
  ASSERT_EQ(::symlink((library.root() + "/x.json").c_str(), (library.bundle() + "/Link.json").c_str()), 0);
  QVConfigurationFile fifo, link;
  fifo.setSiteID_fileID_andFileName(0, 0, "Fifo");
  link.setSiteID_fileID_andFileName(0, 0, "Link");
  EXPECT_EQ(out.takeLines(),
            (Lines{"Couldn't find configuration Fifo in assets: " + library.bundle() + "/Fifo.json: not a regular file",
                   "Checking for update in privacy configuration: Fifo",
                   "Couldn't find configuration Link in assets: " + library.bundle() +
                       "/Link.json: is a symbolic link, which is not followed",
                   "Checking for update in privacy configuration: Link"}));
}

TEST_F(ConfigurationTest, StoredValueThatIsNotATextCountsAsNoStoredCopy) {
  // The number sits under the very key of the stored copy. It has to read as absent, so that the
  // shipped copy can take its place without a comparison.
  QVUserDefaults::saveInfoToUserDefaults_forLabel(QVValue(42), "configuration_P");
  writeShipped("P", R"({"v":1})");
  QVConfigurationFile file;
  EXPECT_EQ(file.getFullJSON(), std::nullopt);
  file.setSiteID_fileID_fileName_andVersionPath(0, 0, "P", "v");
  EXPECT_EQ(stored("P"), R"({"v":1})");
}

// ---- The replacement rule and its messages --------------------------------------------------

TEST_F(ConfigurationTest, ReplacementRuleDecidesByVersionAndLogsInvalidTextsAfterTheDecision) {
  // A text without a readable version counts as 0. So "{broken" gives way to version 1 but not to
  // version 0, since equal versions keep the old copy; without a version path both sides are 0 and
  // nothing is ever replaced.
  struct Case {
    const char* label;
    std::optional<std::string> versionPath;
    std::string oldText;
    std::string newText;
    bool replaced;
    int version;
    // The branch line comes once for each failed reading. The comparison reads both texts, then
    // the winner is read again to set the version. A broken old text that loses gives one line,
    // and one that stays against version 0 gives two. Equal texts skip the comparison, hence the
    // single line for "garbage" and no complaint about validity.
    Lines lines;
  } cases[] = {
      {"equal texts", "v", R"({"v":3})", R"({"v":3})", false, 3, {}},
      {"equal invalid texts", "v", "garbage", "garbage", false, 0, {"Error getting branch in JSON: v"}},
      {"newer", "v", R"({"v":3})", R"({"v":4})", true, 4, {}},
      {"equal versions", "v", R"({"v":3})", R"({"v":3,"w":0})", false, 3, {}},
      {"older", "v", R"({"v":5})", R"({"v":4})", false, 5, {}},
      {"negative beats more negative", "v", R"({"v":-7})", R"({"v":-6})", true, -6, {}},
      {"no version path", std::nullopt, R"({"v":1})", R"({"v":9})", false, 0, {}},
      {"empty new text",
       "v",
       R"({"v":3})",
       "",
       false,
       3,
       {"Error getting branch in JSON: v", "Either the offline or the new configuration is not valid",
        R"(Saved one: {"v":3})", "New one: "}},
      {"invalid old text, valid newer one",
       "v",
       "{broken",
       R"({"v":1})",
       true,
       1,
       {"Error getting branch in JSON: v", "Either the offline or the new configuration is not valid",
        "Saved one: {broken", R"(New one: {"v":1})"}},
      {"invalid old text, valid one at version 0",
       "v",
       "{broken",
       R"({"v":0})",
       false,
       0,
       {"Error getting branch in JSON: v", "Error getting branch in JSON: v",
        "Either the offline or the new configuration is not valid", "Saved one: {broken", R"(New one: {"v":0})"}},
      {"top-level array is valid JSON without the branch",
       "v",
       R"({"v":3})",
       "[1,2]",
       false,
       3,
       {"Error getting branch in JSON: v"}},
      {"top-level scalar is not a configuration",
       "v",
       R"({"v":3})",
       "5",
       false,
       3,
       {"Error getting branch in JSON: v", "Either the offline or the new configuration is not valid",
        R"(Saved one: {"v":3})", "New one: 5"}},
  };
  int i = 0;
  for (const auto& c : cases) {
    const std::string name = "Rule" + std::to_string(i++);
    auto file = std::make_shared<RecordingFile>();
    file->setSiteID_fileID_fileName_andVersionPath(0, 0, name, c.versionPath);
    // Stored after the set-up, directly before the decision, so that the check of the store shows
    // whether this one call wrote to it.
    setStored(name, c.oldText);
    out.takeLines();

    file->updateConfigurationFromOldConf_toNew(c.oldText, c.newText);
    EXPECT_EQ(out.takeLines(), c.lines) << c.label;
    EXPECT_EQ(stored(name), c.replaced ? c.newText : c.oldText) << c.label;
    EXPECT_EQ(file->version(), c.version) << c.label;
    EXPECT_EQ(file->takeCalls().size(), c.replaced ? 1u : 0u) << c.label;
  }
}

TEST_F(ConfigurationTest, HookRunsBeforeTheInvalidConfigurationLines) {
  class LoggingFile : public QVConfigurationFile {
   public:
    // The hook logs before it throws, so one run shows both its place among the lines and that its
    // exception goes no further. The new text is in the store by then, and a failing hook doesn't
    // take it back.
    bool specificUpdate_and(const std::string&, const std::string&) override {
      QVLogger::sharedInstance()->logMessage_withLevel("hook", 2);
      throw std::runtime_error("a hook that fails must not reach the caller");
    }
  };
  auto file = std::make_shared<LoggingFile>();
  file->setSiteID_fileID_fileName_andVersionPath(0, 0, "Hook", "v");
  out.takeLines();
  file->updateConfigurationFromOldConf_toNew("not json", R"({"v":2})");
  EXPECT_EQ(out.takeLines(), (Lines{"Error getting branch in JSON: v", "hook",
                                    "Either the offline or the new configuration is not valid",
                                    "Saved one: not json", R"(New one: {"v":2})"}));
  EXPECT_EQ(stored("Hook"), R"({"v":2})");
}

TEST_F(ConfigurationTest, SaveSetsTheVersionThenStoresDurably) {
  QVConfigurationFile file;
  file.setSiteID_fileID_fileName_andVersionPath(0, 0, "P", "v");
  // A version may be a number in quotes: "12" is read as 12. No comparison takes place in this
  // call, which saves whatever it gets.
  file.saveConfIntoSDK(R"({"v":"12"})");
  EXPECT_EQ(file.version(), 12);
  EXPECT_EQ(stored("P"), R"({"v":"12"})");
  // This one only reads the version into the object. Afterwards the object says 13 while the store
  // still holds 12, so the two agree only after a save.
  file.updateConfigurationAttributes(R"({"v":13})");
  EXPECT_EQ(file.version(), 13);
  EXPECT_EQ(stored("P"), R"({"v":"12"})");
}

// ---- The download answer --------------------------------------------------------------------

TEST_F(ConfigurationTest, DownloadedNewerCopyReplacesTheStoredOneAndCallsTheHookOnce) {
  setStored("P", R"({"v":3})");
  auto file = std::make_shared<RecordingFile>();
  file->setSiteID_fileID_fileName_andVersionPath(0, 0, "P", "v");
  postContent("P", R"({"v":4})");
  EXPECT_EQ(stored("P"), R"({"v":4})");
  EXPECT_EQ(file->version(), 4);
  auto calls = file->takeCalls();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].oldText, R"({"v":3})");
  EXPECT_EQ(calls[0].storedAtCall, R"({"v":4})");

  // The second answer is measured against what the first one stored, so 3 now loses to 4 although
  // it equals the copy the test began with.
  postContent("P", R"({"v":3})");
  EXPECT_EQ(stored("P"), R"({"v":4})");
  EXPECT_EQ(file->version(), 4);
  EXPECT_TRUE(file->takeCalls().empty());
}

TEST_F(ConfigurationTest, AnswerForAnotherConfigurationIsIgnored) {
  setStored("P", R"({"v":3})");
  auto file = std::make_shared<RecordingFile>();
  file->setSiteID_fileID_fileName_andVersionPath(0, 0, "P", "v");
  // Handed to the file directly, because its listener is registered for its own name only and
  // would never bring these. The file has to compare the whole name: "PX" merely begins with "P".
  file->onNotificationReceived(QVNotification{qvtest::responseName("PX"), nullptr, QVValue{{"content", R"({"v":9})"}}});
  file->onNotificationReceived(QVNotification{qvtest::responseName(""), nullptr, QVValue{{"content", R"({"v":9})"}}});
  postContent("Q", R"({"v":9})");
  EXPECT_EQ(stored("P"), R"({"v":3})");
  EXPECT_TRUE(file->takeCalls().empty());
}

TEST_F(ConfigurationTest, DownloadedCopyWithoutAStoredOneIsStoredAsItComes) {
  QVConfigurationFile file;
  file.setSiteID_fileID_fileName_andVersionPath(0, 0, "P", "v");
  out.takeLines();
  // Nothing is stored, so there is nothing to compare with and the lines about an invalid
  // configuration are not written, even though this text is one.
  postContent("P", "<html>not json</html>");
  EXPECT_EQ(stored("P"), "<html>not json</html>");
  EXPECT_EQ(out.takeLines(), Lines{"Error getting branch in JSON: v"});  // its version, 0
}

TEST_F(ConfigurationTest, EmptyBodyWithAStoredCopyKeepsItAndLogsTheInvalidLines) {
  setStored("P", R"({"v":3})");
  QVConfigurationFile file;
  file.setSiteID_fileID_fileName_andVersionPath(0, 0, "P", "v");
  out.takeLines();
  // An empty body is still a text answer and goes through the comparison: it counts as version 0
  // and loses to 3.
  postContent("P", "");
  EXPECT_EQ(stored("P"), R"({"v":3})");
  EXPECT_EQ(out.takeLines(), (Lines{"Error getting branch in JSON: v",
                                    "Either the offline or the new configuration is not valid",
                                    R"(Saved one: {"v":3})", "New one: "}));
}

TEST_F(ConfigurationTest, EmptyBodyWithoutAStoredCopyStoresTheEmptyTextWhichCountsAsNone) {
  QVConfigurationFile file;
  file.setSiteID_fileID_fileName_andVersionPath(0, 0, "P", "v");
  postContent("P", "");
  EXPECT_EQ(stored("P"), "");
  // Shipped only now, so that the first set-up could not store it. The second one finds the empty
  // text and treats the entry as free.
  writeShipped("P", R"({"v":1})");
  QVConfigurationFile next;
  next.setSiteID_fileID_fileName_andVersionPath(0, 0, "P", "v");
  EXPECT_EQ(stored("P"), R"({"v":1})");
}

TEST_F(ConfigurationTest, AnswerWithoutATextContentStoresNothing) {
  QVConfigurationFile file;
  file.setSiteID_fileID_fileName_andVersionPath(0, 0, "P", "v");
  out.takeLines();
  // Four ways to have no text: no user info at all, no "content" key, a number under it, and an
  // array in place of the object. Each must end quietly, before a key is looked up in the wrong
  // kind of value.
  postResponse("P", std::nullopt);
  postResponse("P", QVValue{{"url", "x"}});
  postResponse("P", QVValue{{"content", 5}});
  postResponse("P", QVValue::array({1, 2}));
  // The raw value is checked, not only the text, so that a number written to the store would be
  // noticed as well.
  EXPECT_EQ(storedValue("P"), std::nullopt);
  setStored("P", R"({"v":3})");
  postResponse("P", QVValue{{"content", nullptr}});
  EXPECT_EQ(stored("P"), R"({"v":3})");
  EXPECT_EQ(out.takeLines(), Lines{});
}

TEST_F(ConfigurationTest, TeardownEndsTheFilesListener) {
  setStored("P", R"({"v":3})");
  {
    auto file = std::make_shared<RecordingFile>();
    file->setSiteID_fileID_fileName_andVersionPath(0, 0, "P", "v");
  }
  // The block above released the only owner. Version 4 would have replaced 3 had the listener
  // still been registered, so the unchanged copy proves that it is gone.
  postContent("P", R"({"v":4})");
  EXPECT_EQ(stored("P"), R"({"v":3})");
}

TEST_F(ConfigurationTest, ReplacedEndsNoLongerReachTheFileButStayValid) {
  setStored("P", R"({"v":3})");
  auto file = std::make_shared<RecordingFile>();
  file->setSiteID_fileID_fileName_andVersionPath(0, 0, "P", "v");
  // A caller may keep this plain pointer across a second set-up. The replaced listener therefore
  // has to live on, cut off from its parent, so that using it is harmless and no event arrives
  // twice.
  QVEventListener* first = file->listenerDelegate();
  file->setSiteID_fileID_fileName_andVersionPath(0, 0, "P", "v");
  EXPECT_NE(file->listenerDelegate(), first);
  EXPECT_EQ(first->parent(), nullptr);
  first->listen("still usable");  // the borrowed pointer is still valid
  postContent("P", R"({"v":4})");
  EXPECT_EQ(file->takeCalls().size(), 1u);  // delivered once, by the new listener only
}

TEST_F(ConfigurationTest, ChangeNotificationCenterMovesTheSenderAndTheListener) {
  auto center = QVNotificationCenter::create();
  QVConfigurationFile file;
  file.setSiteID_fileID_fileName_andVersionPath(0, 0, "P", "v");
  file.changeNotificationCenter(center);
  EXPECT_EQ(file.senderDelegate()->notificationCenter(), center);
  EXPECT_EQ(file.listenerDelegate()->notificationCenter(), center);
}

// ---- Leaf lookup ----------------------------------------------------------------------------

TEST_F(ConfigurationTest, LeafLookupFollowsKeysAndReportsTheMissingComponent) {
  // The path is split at each slash, and empty parts are real keys: "/a" looks up "" and then "a",
  // while "" is one empty key. Array elements can't be reached by number. Only the first part that
  // is missing is reported, as in "a/b/c" on 7, which names "b".
  struct Case {
    const char* json;
    std::optional<std::string> path;
    // Three results are easily confused: "" for a part that is missing, "0" for an absent path,
    // and null for a key that exists and holds null. Only the first comes with a log line.
    QVValue leaf;
    Lines lines;
  } cases[] = {
      {R"({"a":{"b":5}})", "a/b", 5, {}},
      {R"({"a":{"b":{"c":[1]}}})", "a/b", QVValue{{"c", {1}}}, {}},
      {R"({"a":{}})", "a/b", "", {"Error getting branch in JSON: b"}},
      {R"({"a":1})", "", "", {"Error getting branch in JSON: "}},
      {R"({"":{"a":1}})", "/a", 1, {}},
      {R"({"a":{"":2}})", "a/", 2, {}},
      {R"({"a":{"":{"b":3}}})", "a//b", 3, {}},
      {R"({"a":1})", std::nullopt, "0", {}},
      {R"({"a":null})", "a", nullptr, {}},
      // Steps into values that are not objects: the next component is missing.
      {R"({"a":"text"})", "a/b", "", {"Error getting branch in JSON: b"}},
      {R"({"a":[{"b":1}]})", "a/b", "", {"Error getting branch in JSON: b"}},
      {R"({"a":[1,2]})", "a/0", "", {"Error getting branch in JSON: 0"}},
      {R"({"a":null})", "a/b", "", {"Error getting branch in JSON: b"}},
      {R"({"a":7})", "a/b/c", "", {"Error getting branch in JSON: b"}},
      {R"([{"v":1}])", "v", "", {"Error getting branch in JSON: v"}},
  };
  for (const auto& c : cases) {
    auto object = qv::detail::parseConfigurationText(c.json);
    ASSERT_TRUE(object) << c.json;
    EXPECT_EQ(QVConfigurationFile::getJsonLeaf_fromPath(object, c.path), c.leaf) << c.json << " " << c.path.value_or("(absent)");
    EXPECT_EQ(out.takeLines(), c.lines) << c.json;
  }
  EXPECT_EQ(QVConfigurationFile::getJsonLeaf_fromPath(std::nullopt, "a"), "");
  EXPECT_EQ(QVConfigurationFile::getJsonLeaf_fromPath(std::nullopt, std::nullopt), "0");
  // Two calls, one line: the absent path returns "0" before the object is looked at, so a missing
  // object goes unnoticed there.
  EXPECT_EQ(out.takeLines(), Lines{"Error getting branch in JSON: a"});
}

// ---- Reading --------------------------------------------------------------------------------

TEST_F(ConfigurationTest, ReadersGoToTheStoredCopyWithTheirMessages) {
  QVConfigurationFile file;
  file.setSiteID_fileID_fileName_andVersionPath(0, 0, "P", "v");
  out.takeLines();

  EXPECT_EQ(file.getFullJSON(), std::nullopt);
  EXPECT_EQ(file.getJSONDictionary(), std::nullopt);
  EXPECT_EQ(file.getJsonLeafFromPath("a"), "");
  EXPECT_EQ(file.getJsonLeafFromPath(std::nullopt), "0");
  // Reading the full text is silent about an empty store; the three other calls each report it.
  // The leaf lookup by "a" goes on with no object and so adds the branch line.
  EXPECT_EQ(out.takeLines(), (Lines{"Error configuration is empty : P", "Error configuration is empty : P",
                                    "Error getting branch in JSON: a", "Error configuration is empty : P"}));

  setStored("P", "{oops");
  // The raw text is returned unparsed, so a caller gets it even when no dictionary can be made of
  // it.
  EXPECT_EQ(file.getFullJSON(), "{oops");
  EXPECT_EQ(file.getJSONDictionary(), std::nullopt);
  auto lines = out.takeLines();
  ASSERT_EQ(lines.size(), 1u);
  const std::string prefix = "Error parsing dictionnary from configuration : P with error: ";
  EXPECT_EQ(lines[0].substr(0, prefix.size()), prefix);
  EXPECT_GT(lines[0].size(), prefix.size());

  setStored("P", R"({"a":{"b":[1,2]}})");
  EXPECT_EQ(file.getJSONDictionary(), (QVValue{{"a", {{"b", {1, 2}}}}}));
  EXPECT_EQ(file.getJsonLeafFromPath("a/b"), (QVValue{1, 2}));
  setStored("P", "[1]");
  EXPECT_EQ(file.getJSONDictionary(), QVValue({1}));  // an array when the top level is one
  EXPECT_EQ(out.takeLines(), Lines{});
}

TEST_F(ConfigurationTest, ParseErrorOfTheStoredCopySaysWhy) {
  QVConfigurationFile file;
  file.setSiteID_fileID_fileName_andVersionPath(0, 0, "P", "v");
  const std::string prefix = "Error parsing dictionnary from configuration : P with error: ";
  // The reason must follow the prefix exactly. 300 brackets exceed the limit of 256 levels, and
  // the cut-off text is five characters long, so the parser reports column 6, one past its end.
  struct Case {
    std::string text;
    std::string reason;
  } cases[] = {
      {"5", "the top level is neither an object nor an array"},
      {R"("text")", "the top level is neither an object nor an array"},
      {std::string("{}\0", 3), "the text holds a zero byte"},
      {std::string(300, '[') + std::string(300, ']'), "the text is nested deeper than 256 levels"},
      {"{\"a\":", "[json.exception.parse_error.101] parse error at line 1, column 6: syntax error while parsing value - "
                 "unexpected end of input; expected '[', '{', or a literal"},
  };
  for (const auto& c : cases) {
    setStored("P", c.text);
    out.takeLines();
    EXPECT_EQ(file.getJSONDictionary(), std::nullopt);
    EXPECT_EQ(out.takeLines(), std::vector<std::string>{prefix + c.reason});
  }
}

TEST_F(ConfigurationTest, DictionaryFromStringLogsOnlyForAnAbsentOrEmptyText) {
  QVConfigurationFile file;
  EXPECT_EQ(file.getJSONDictionaryFromString(std::string()), std::nullopt);
  EXPECT_EQ(file.getJSONDictionaryFromString(std::nullopt), std::nullopt);
  // This reader is silent when the text does not parse, unlike the one for the stored copy. It
  // also works without a set-up, and its messages show the text given, "(null)" for an absent one,
  // in the place of the name.
  EXPECT_EQ(file.getJSONDictionaryFromString("{nope"), std::nullopt);
  EXPECT_EQ(file.getJSONDictionaryFromString(R"({"k":"v"})"), (QVValue{{"k", "v"}}));
  EXPECT_EQ(out.takeLines(), (Lines{"Error configuration is empty : ", "Error configuration is empty : (null)"}));
}

TEST_F(ConfigurationTest, HostileConfigurationTextsNeverCrash) {
  // A parser that calls itself for each level could run out of stack on 100000 of them, which
  // would end the process rather than fail a check.
  const std::string deep = std::string(100000, '[') + std::string(100000, ']');
  const std::string deepObject = [] {
    std::string s;
    for (int i = 0; i < 300; ++i) s += R"({"v":)";
    s += "1";
    for (int i = 0; i < 300; ++i) s += "}";
    return s;
  }();
  // The text with a zero byte gives its length, 7 + 1 + 7 = 15, or it would end after the first
  // object and pass as valid JSON.
  const std::string texts[] = {deep,
                               deepObject,
                               std::string("{\"v\":1}\0{\"v\":2}", 15),
                               "{\"v\":\"\xff\xfe\"}",
                               "{\"v\":1e999}",
                               "{\"v\":-1e999}",
                               "{\"v\":1,}",
                               "\xef\xbb\xbf{\"v\":2}",
                               "nul",
                               "{\"v\":\"\\ud800\"}",
                               std::string(1 << 20, ' ')};
  auto file = std::make_shared<RecordingFile>();
  file->setSiteID_fileID_fileName_andVersionPath(0, 0, "P", "v");
  for (const auto& text : texts) {
    // Reset in each round, since one of the texts may have replaced the copy and the next would
    // then meet a different version.
    setStored("P", R"({"v":1})");
    file->updateConfigurationFromOldConf_toNew(R"({"v":1})", text);
    // The roles are swapped, so each text is read as the old copy as well as the new one. The
    // posted answer further down sends it through the listener too.
    file->updateConfigurationFromOldConf_toNew(text, R"({"v":1})");
    (void)file->getJSONDictionaryFromString(text);
    postContent("P", text);
  }
  // What these texts print is not compared; surviving them is the test.
  out.takeLines();
  EXPECT_FALSE(qv::detail::parseConfigurationText(deep));
  EXPECT_FALSE(qv::detail::parseConfigurationText(deepObject));
  // The limit is inclusive: 256 levels are accepted and 257 are not. Brackets and braces count
  // alike, as the 300 nested objects above are refused too.
  EXPECT_TRUE(qv::detail::parseConfigurationText(std::string(256, '[') + std::string(256, ']')));
  EXPECT_FALSE(qv::detail::parseConfigurationText(std::string(257, '[') + std::string(257, ']')));
}

}  // namespace
