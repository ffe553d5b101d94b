#pragma once
// The shared registry of configuration files. A sibling module names a configuration; the
// registry creates its QVConfigurationFile, sets it up at once with the registry's site and
// file identifiers (which reads the shipped copy and posts the download request), keeps it under
// its name and hands it out by name. It also keeps, per name, the resource bundle in which the
// shipped copy of files created later is looked for.
//
// What a caller may rely on:
// - Every operation is safe from any thread. One lock guards both dictionaries; the set-up of a
//   file (which posts events and may run a sibling's handlers) runs outside it, so a handler
//   may call the registry. Files are released outside the lock too.
// - An add returns once the file's set-up has run to its end. The add variants differ as
//   follows: addConfigurationFile, addConfigurationFile_withVersionPath and
//   addConfigurationFile_forListener always create, set up and replace;
//   addConfigurationFile_withVersionPath_forURL does nothing when a file is registered (or is
//   being added by that same variant on another thread) under the name: its test and its
//   insertion are one step, so two such calls racing for a name set up one file only. When a
//   replacing add of the same name finishes while it sets up, the replacing file stays.
// - getConfigurationFile() hands out shared ownership: a file stays valid for whoever holds it,
//   also after it has been replaced or the registry re-initialised.
// - An absent or empty name, and an absent file, are ignored silently. Nothing throws.
#include <qvcore/configuration/QVConfigurationFile.h>
#include <qvcore/core/QVEventListener.h>
#include <qvcore/core/QVExport.h>
#include <qvcore/core/QVSingleton.h>
#include <qvcore/platform/QVBundle.h>

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

class QV_EXPORT QVConfigurationFileFactory : public QVSingleton,
                                             public QVSharedInstance<QVConfigurationFileFactory> {
 public:
  using Text = std::optional<std::string>;
  using Configurations = std::map<std::string, std::shared_ptr<QVConfigurationFile>>;
  using Bundles = std::map<std::string, std::shared_ptr<QVBundle>>;

  QVConfigurationFileFactory();
  ~QVConfigurationFileFactory() override;
  QVConfigurationFileFactory(const QVConfigurationFileFactory&) = delete;
  QVConfigurationFileFactory& operator=(const QVConfigurationFileFactory&) = delete;

  // Under the init-state guard: both dictionaries become empty (releasing the files that nothing
  // else holds); the identifiers are not touched. Adds still setting up when it runs are
  // dropped, as if they had finished just before.
  QVConfigurationFileFactory* init();

  // Sets siteID, then fileID; files already registered keep theirs.
  void initWithSiteID_andFileID(std::int32_t siteID, std::int32_t fileID);

  // setSiteID_fileID_andFileName, then registered under the name (replacing).
  void addConfigurationFile(const Text& name);
  // The same set-up, then addConfigurationFile_fromFile_forListener with the new file.
  void addConfigurationFile_forListener(const Text& name, QVEventListener* listener);
  // When `listener` is a plain QVEventListener (exactly that class, not a derived one), it
  // listens to "QVNotification: Configuration changed@<name>"; then `file` is registered under
  // the name as it is (no set-up), replacing.
  void addConfigurationFile_fromFile_forListener(const Text& name, std::shared_ptr<QVConfigurationFile> file,
                                                 QVEventListener* listener);
  // setSiteID_fileID_fileName_andVersionPath, then registered (replacing).
  void addConfigurationFile_withVersionPath(const Text& name, const Text& versionPath);
  // When no file is registered under the name: the full set-up with the URL (the CDN URL when
  // absent), then registered. Otherwise nothing at all.
  void addConfigurationFile_withVersionPath_forURL(const Text& name, const Text& versionPath, const Text& url);

  // The file registered under the name, or null.
  std::shared_ptr<QVConfigurationFile> getConfigurationFile(const Text& name) const;
  // The bundle of files created later under the name; an absent bundle removes the entry (those
  // files then look in the main bundle). An absent name is ignored.
  void setBundle_forConfiguration(std::shared_ptr<QVBundle> bundle, const Text& name);

  std::int32_t siteID() const { return siteID_.load(std::memory_order_acquire); }
  void setSiteID(std::int32_t v) { siteID_.store(v, std::memory_order_release); }
  std::int32_t fileID() const { return fileID_.load(std::memory_order_acquire); }
  void setFileID(std::int32_t v) { fileID_.store(v, std::memory_order_release); }
  // Copies of the dictionaries; the setters replace them whole.
  Configurations configurations() const;
  void setConfigurations(Configurations configurations);
  Bundles bundles() const;
  void setBundles(Bundles bundles);

 private:
  // A new file with the name's bundle, and the identifiers current now.
  std::shared_ptr<QVConfigurationFile> createFile(const std::string& name, std::int32_t* siteID, std::int32_t* fileID);
  // Registers `file` under `name`, replacing; the file it replaces is released after the lock.
  void store(const std::string& name, std::shared_ptr<QVConfigurationFile> file);

  std::atomic<std::int32_t> siteID_{0};
  std::atomic<std::int32_t> fileID_{0};

  mutable std::mutex mutex_;  // guards the three maps and the counter below
  Configurations configurations_;
  Bundles bundles_;
  // Names being added by addConfigurationFile_withVersionPath_forURL, with the ticket of the add.
  std::map<std::string, std::uint64_t> pending_;
  std::uint64_t nextTicket_ = 0;
};
