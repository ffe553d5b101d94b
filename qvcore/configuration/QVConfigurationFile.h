#pragma once
// One JSON configuration document that the sibling modules read (the privacy configuration and
// its like), identified by a name, in up to three copies: the shipped copy (the resource
// "<name>.json" of its bundle), the stored copy (the text kept in the persistent settings under
// "configuration_<name>", which every read returns) and the downloaded copy (what the
// configuration CDN answers to the file's URL). A set-up registers the file's event names,
// brings the stored copy up to date from the shipped copy and asks the network manager for a
// download; the answer arrives as "QVNotification: Privacy Configuration Response<name>" and is
// compared with the stored copy. A candidate replaces the stored copy only when its version is
// strictly greater; while there is no stored copy, any candidate becomes it.
//
// What a caller may rely on:
// - Threads: every operation may be called from any thread. The fields are guarded by a lock of
//   the file's own and every getter hands out a copy. A decision of the replacement rule (read
//   the stored copy, compare, store) is one step for all configuration files of the process, so
//   a download answered on the consent queue's worker and a set-up on another thread never
//   store an older copy over a newer one. No lock is held while an event is posted, while
//   specificUpdate_and() runs or while an end is destroyed.
// - Lifetime: the file's listeners deliver to a small relay of the file's own (their parent),
//   which hands each event to onNotificationReceived(). For a file owned through std::shared_ptr
//   (as the registry owns its files) the relay holds a reference for the whole call, so a
//   handler or a specificUpdate_and() that releases the last other owner (a replacement in the
//   registry) does not free the file under its own feet; once the last owner has let go, an
//   event that arrives does nothing and does not touch the file (not even its virtual functions,
//   so a specialised file may be destroyed on one thread while its events arrive on another).
//   The destructor ends the file's listeners before anything else of the file goes, and waits
//   for deliveries under way on other threads. A file not owned through std::shared_ptr must
//   outlive the deliveries of its events itself.
// - Ends: senderDelegate() and listenerDelegate() hand out borrowed pointers that stay valid for
//   the file's whole life: a later set-up replaces the ends, and the replaced ones stop reaching
//   the file at once but are kept until the file goes. The sender's parent is the file.
// - Versions: a JSON number (booleans as 1 and 0) cut toward zero and clamped to the signed
//   32-bit range; a text of decimal digits (any script's, category Nd) as its value, clamped; any
//   other text read as a date "yyyy-MM-dd'T'HH:mm:ss" with a zone "+hhmm", "-hhmm", "+hh:mm",
//   "-hh:mm" or "Z" (ASCII digits, no fraction of a second, nothing before or after), as whole
//   days since 1970-01-01T00:00:00Z cut toward zero; anything else, 0.
// - JSON: a configuration text parses when it is valid UTF-8 JSON whose top level is an object
//   or an array, nested at most 256 levels deep; anything else counts as not valid JSON.
// - Nothing throws. Failures show as the published log lines, absent or empty results.
#include <qvcore/core/IQVEventListenerDelegate.h>
#include <qvcore/core/IQVEventSenderDelegate.h>
#include <qvcore/core/QVEventListener.h>
#include <qvcore/core/QVEventSender.h>
#include <qvcore/core/QVExport.h>
#include <qvcore/core/QVObject.h>
#include <qvcore/core/QVValue.h>
#include <qvcore/platform/QVBundle.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qv::detail {
class ConfigurationFileRelay;
}  // namespace qv::detail

class QV_EXPORT QVConfigurationFile : public QVObject,
                                      public IQVEventListenerDelegate,
                                      public IQVEventSenderDelegate,
                                      public std::enable_shared_from_this<QVConfigurationFile> {
 public:
  using Text = std::optional<std::string>;

  // Every field zero or absent; the file does nothing until a set-up runs.
  QVConfigurationFile();
  ~QVConfigurationFile() override;
  QVConfigurationFile(const QVConfigurationFile&) = delete;
  QVConfigurationFile& operator=(const QVConfigurationFile&) = delete;

  // ---- The configuration CDN host ---------------------------------------------------------

  // The host (with an optional ":port") of the download URL "https://<host>/mobile/...", set by
  // the app for the whole process. There is no built-in value: a set-up that forms the CDN URL
  // while the host is absent or empty keeps the URL without a host ("https:///mobile/...") as
  // baseURL(), and its downloads are not requested: downloadConfigurationUpdate() posts nothing
  // and writes "Configuration <name> is not downloaded: no configuration CDN host is set" at
  // level 2 instead of its "Checking for update" line, until a URL is given (setBaseURL(), a
  // set-up with a URL or one after the host is set). Only set-ups after the change use the new
  // host. The name goes into the URL as one path segment, percent-encoded ("my conf" as
  // "my%20conf", "a/b" as "a%2Fb"); the settings keys and the event names keep it as it is.
  static void setConfigurationCDNHost(Text host);
  static Text configurationCDNHost();

  // ---- Set-up -----------------------------------------------------------------------------

  // The full set-up: stores the identifiers, the name and the version path, forms the
  // settings key, creates new ends, registers the event names (this file's listener: the
  // response name; the network manager's listener: the request name; the logger's listener: the
  // request, response and changed names), sets the URL (the given one, the empty text included;
  // the CDN URL when absent), then preSaveOfflineJSON() and downloadConfigurationUpdate().
  void setSiteID_fileID_fileName_versionPath_andURL(std::int32_t siteID, std::int32_t fileID, const std::string& name,
                                                   const Text& versionPath, const Text& url);
  void setSiteID_fileID_fileName_andVersionPath(std::int32_t siteID, std::int32_t fileID, const std::string& name,
                                               const Text& versionPath);
  void setSiteID_fileID_andFileName(std::int32_t siteID, std::int32_t fileID, const std::string& name);
  void setFilename_versionPath_andURL(const std::string& name, const Text& versionPath, const Text& url);

  // ---- Copies and versions ----------------------------------------------------------------

  // Brings the stored copy up to date from the shipped copy (the file's bundle, or the main
  // bundle when it has none).
  void preSaveOfflineJSON();
  // Posts the download request for baseURL(). Before any set-up it does nothing.
  void downloadConfigurationUpdate();
  // The replacement rule for `oldText` (the stored copy) and `newText` (a candidate).
  void updateConfigurationFromOldConf_toNew(const std::string& oldText, const std::string& newText);
  // Called after `newText` has replaced `oldText` as the stored copy, on the thread that made
  // the replacement, with no lock of the file held. This class does nothing and returns false;
  // the result is ignored. An exception thrown here is caught and dropped.
  virtual bool specificUpdate_and(const std::string& oldText, const std::string& newText);
  // Makes `text` the stored copy (version first, then the durable save).
  void saveConfIntoSDK(const std::string& text);
  // Sets version() from `text`.
  void updateConfigurationAttributes(const std::string& text);
  // The version of a parsed configuration at versionPath(); absent gives 0.
  std::int32_t getVersionFromJSONObject(const std::optional<QVValue>& object);
  // Whole days from 1970-01-01T00:00:00Z to the date `text` spells, cut toward zero; 0 for a
  // text that is not such a date.
  static std::int32_t parseDateString(std::string_view text);
  // The leaf at `path` ("a/b": key "a", then key "b"): the text "0" for an absent path, the
  // empty text (with "Error getting branch in JSON: <component>" at level 4) for a missing key
  // or a step into a value that is not an object.
  static QVValue getJsonLeaf_fromPath(const std::optional<QVValue>& object, const Text& path);

  // ---- Reading the stored copy ------------------------------------------------------------

  // The stored copy's text, or absent (a stored value that is not a text counts as none).
  Text getFullJSON() const;
  // The stored copy parsed, or absent with a level-4 line.
  std::optional<QVValue> getJSONDictionary() const;
  // `text` parsed, or absent (a level-4 line for an absent or empty text only).
  std::optional<QVValue> getJSONDictionaryFromString(const Text& text) const;
  // getJsonLeaf_fromPath() on getJSONDictionary().
  QVValue getJsonLeafFromPath(const Text& path) const;

  // ---- Events -----------------------------------------------------------------------------

  void onNotificationReceived(const QVNotification& notification) override;
  // Gives `center` to the sender, then to the listener.
  void changeNotificationCenter(std::shared_ptr<QVNotificationCenter> center) override;

  // ---- Fields -----------------------------------------------------------------------------

  std::int32_t siteID() const { return siteID_.load(std::memory_order_acquire); }
  void setSiteID(std::int32_t v) { siteID_.store(v, std::memory_order_release); }
  std::int32_t fileID() const { return fileID_.load(std::memory_order_acquire); }
  void setFileID(std::int32_t v) { fileID_.store(v, std::memory_order_release); }
  std::int32_t version() const { return version_.load(std::memory_order_acquire); }
  void setVersion(std::int32_t v) { version_.store(v, std::memory_order_release); }
  Text offlineName() const;
  void setOfflineName(Text name);
  Text sharedName() const;
  void setSharedName(Text name);
  Text baseURL() const;
  void setBaseURL(Text url);
  Text versionPath() const;
  void setVersionPath(Text path);
  std::shared_ptr<QVBundle> bundle() const;
  void setBundle(std::shared_ptr<QVBundle> bundle);
  // Borrowed; valid for the file's life (see above). Null before the first set-up.
  QVEventSender* senderDelegate() const;
  QVEventListener* listenerDelegate() const;
  // The file takes the end over; the one it replaces stops reaching the file and is kept until
  // the file goes. The parent is left as the caller set it.
  //
  // The parent that set-ups give the file's listeners: it hands events to this file.
  IQVEventListenerDelegate* listenerParent() const;
  void setSenderDelegate(std::unique_ptr<QVEventSender> sender);
  void setListenerDelegate(std::unique_ptr<QVEventListener> listener);

 private:
  // What the replacement rule leaves to do once the update lock is released: run the hook
  // (the new text replaced the old one), log the invalid-configuration lines.
  struct Outcome {
    bool replaced = false;
    bool invalid = false;
  };
  // Steps 1 to 4 of the replacement rule, under the update lock.
  Outcome compareAndStoreLocked(const std::string& oldText, const std::string& newText);
  void finish(const Outcome& outcome, const std::string& oldText, const std::string& newText);
  void saveLocked(const std::string& text);
  void retireEndsLocked();

  // First member, so that it goes last.
  const std::unique_ptr<qv::detail::ConfigurationFileRelay> relay_;

  std::atomic<std::int32_t> siteID_{0};
  std::atomic<std::int32_t> fileID_{0};
  std::atomic<std::int32_t> version_{0};

  mutable std::mutex mutex_;  // guards everything below
  Text offlineName_;
  Text sharedName_;
  Text baseURL_;
  Text versionPath_;
  std::shared_ptr<QVBundle> bundle_;
  // The set-up formed the CDN URL while no CDN host was set: downloads are not requested.
  bool cdnHostMissing_ = false;
  std::unique_ptr<QVEventSender> senderDelegate_;
  std::unique_ptr<QVEventListener> listenerDelegate_;
  // Ends replaced by a later set-up or setter: detached from the file, kept until it goes so
  // that borrowed pointers stay valid.
  std::vector<std::unique_ptr<QVEventSender>> retiredSenders_;
  std::vector<std::unique_ptr<QVEventListener>> retiredListeners_;
};
