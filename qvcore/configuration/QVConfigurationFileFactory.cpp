/*
 * Builds configuration files on request and keeps them by name for later lookup. An add takes the
 * name's bundle and the current identifiers, runs the new file's set-up with no lock held, and
 * only then puts the file in the map. Identifiers and bundles therefore have to be set before the
 * add that should use them. The add with a URL first reserves its name, so that it can tell after
 * the set-up whether its result is still wanted.
 */
#include <qvcore/configuration/QVConfigurationFileFactory.h>

#include <qvcore/core/QVConstants.h>
#include <qvcore/core/QVFormat.h>

#include <typeinfo>
#include <utility>

namespace {

bool isUsableName(const std::optional<std::string>& name) { return name && !name->empty(); }

}  // namespace

QVConfigurationFileFactory::QVConfigurationFileFactory() = default;
QVConfigurationFileFactory::~QVConfigurationFileFactory() = default;

QVConfigurationFileFactory* QVConfigurationFileFactory::init() {
  // When begin() returns false, the maps and the reservations stay as they are.
  if (!QV_INIT_STATE.begin()) return this;
  Configurations oldConfigurations;
  Bundles oldBundles;
  {
    std::lock_guard lock(mutex_);
    oldConfigurations.swap(configurations_);
    oldBundles.swap(bundles_);
    // An add still in its set-up finds its reservation gone when it comes back, and drops its file
    // instead of putting it into the emptied map.
    pending_.clear();
  }
  QV_INIT_STATE.markInitialised();
  // The old files are released on return, outside the lock: their teardown waits for their
  // deliveries under way on other threads.
  return this;
}

void QVConfigurationFileFactory::initWithSiteID_andFileID(std::int32_t siteID, std::int32_t fileID) {
  setSiteID(siteID);
  setFileID(fileID);
}

std::shared_ptr<QVConfigurationFile> QVConfigurationFileFactory::createFile(const std::string& name,
                                                                          std::int32_t* siteID, std::int32_t* fileID) {
  std::shared_ptr<QVBundle> bundle;
  {
    std::lock_guard lock(mutex_);
    if (auto it = bundles_.find(name); it != bundles_.end()) bundle = it->second;
  }
  *siteID = this->siteID();
  *fileID = this->fileID();
  // Shared ownership from the start lets the file's relay hold a reference while it delivers an
  // event.
  auto file = std::make_shared<QVConfigurationFile>();
  // The bundle has to be in place before the caller runs the set-up, which reads the shipped copy
  // from it.
  if (bundle) file->setBundle(std::move(bundle));
  return file;
}

void QVConfigurationFileFactory::store(const std::string& name, std::shared_ptr<QVConfigurationFile> file) {
  std::shared_ptr<QVConfigurationFile> replaced;
  {
    std::lock_guard lock(mutex_);
    // For a new name operator[] makes a null slot, so `replaced` is null and there is nothing to
    // release.
    auto& slot = configurations_[name];
    replaced = std::exchange(slot, std::move(file));
  }
  // `replaced` is released here, outside the lock.
}

void QVConfigurationFileFactory::addConfigurationFile(const Text& name) {
  try {
    if (!isUsableName(name)) return;
    std::int32_t site = 0, fileID = 0;
    auto file = createFile(*name, &site, &fileID);
    // The set-up comes before store(), so if it throws, the file registered earlier under this
    // name stays.
    file->setSiteID_fileID_andFileName(site, fileID, *name);
    store(*name, std::move(file));
  } catch (...) {
  }
}

void QVConfigurationFileFactory::addConfigurationFile_forListener(const Text& name, QVEventListener* listener) {
  try {
    if (!isUsableName(name)) return;
    std::int32_t site = 0, fileID = 0;
    auto file = createFile(*name, &site, &fileID);
    file->setSiteID_fileID_andFileName(site, fileID, *name);
    addConfigurationFile_fromFile_forListener(name, std::move(file), listener);
  } catch (...) {
  }
}

void QVConfigurationFileFactory::addConfigurationFile_fromFile_forListener(const Text& name,
                                                                           std::shared_ptr<QVConfigurationFile> file,
                                                                           QVEventListener* listener) {
  try {
    if (!isUsableName(name) || !file) return;
    // Only a plain listener: a specialised one decides for itself what it listens to.
    if (listener && typeid(*listener) == typeid(QVEventListener)) {
      // The middle "@" of the format is literal: for the name "privacy" the event name ends in
      // "@privacy".
      listener->listen(qv::format("%@@%@", kQVNotification_ConfigurationChanged, *name));
    }
    store(*name, std::move(file));
  } catch (...) {
  }
}

void QVConfigurationFileFactory::addConfigurationFile_withVersionPath(const Text& name, const Text& versionPath) {
  try {
    if (!isUsableName(name)) return;
    std::int32_t site = 0, fileID = 0;
    auto file = createFile(*name, &site, &fileID);
    file->setSiteID_fileID_fileName_andVersionPath(site, fileID, *name, versionPath);
    store(*name, std::move(file));
  } catch (...) {
  }
}

void QVConfigurationFileFactory::addConfigurationFile_withVersionPath_forURL(const Text& name, const Text& versionPath,
                                                                             const Text& url) {
  try {
    if (!isUsableName(name)) return;
    // The test and the reservation are one step; the set-up runs outside the lock, and the
    // reservation keeps a second add of this variant from setting up the same name meanwhile.
    std::uint64_t ticket = 0;
    std::shared_ptr<QVBundle> bundle;
    {
      std::lock_guard lock(mutex_);
      // When another thread holds the reservation, this returns before that file is registered, so
      // a lookup straight afterwards can still give null.
      if (configurations_.count(*name) != 0 || pending_.count(*name) != 0) return;
      // The counter is not reset by init(), so an add from before a re-initialisation cannot share
      // a ticket with a later one.
      ticket = ++nextTicket_;
      pending_[*name] = ticket;
      if (auto it = bundles_.find(*name); it != bundles_.end()) bundle = it->second;
    }
    const std::int32_t site = siteID();
    const std::int32_t fileID = this->fileID();

    std::shared_ptr<QVConfigurationFile> file;
    // A failed set-up must not skip the block below, or the reservation would stay and later calls
    // of this variant for the name would do nothing.
    try {
      file = std::make_shared<QVConfigurationFile>();
      if (bundle) file->setBundle(std::move(bundle));
      file->setSiteID_fileID_fileName_versionPath_andURL(site, fileID, *name, versionPath, url);
    } catch (...) {
      file.reset();
    }

    // Declared outside the locked block, so that an unwanted file is destroyed after the mutex is
    // released.
    std::shared_ptr<QVConfigurationFile> dropped;
    {
      std::lock_guard lock(mutex_);
      auto it = pending_.find(*name);
      // Comparing tickets matters when init() runs during a set-up: add A holds ticket 1, init()
      // clears it, add B reserves the same name with ticket 2. A then finds 2, drops its own file
      // and leaves B's reservation alone.
      const bool stillOurs = it != pending_.end() && it->second == ticket;
      if (stillOurs) pending_.erase(it);
      // A replacing add that finished meanwhile came later and stays; a re-initialisation
      // meanwhile emptied the registry after this add.
      if (stillOurs && file && configurations_.count(*name) == 0) {
        configurations_[*name] = std::move(file);
      } else {
        dropped = std::move(file);
      }
    }
  } catch (...) {
  }
}

std::shared_ptr<QVConfigurationFile> QVConfigurationFileFactory::getConfigurationFile(const Text& name) const {
  if (!name) return nullptr;
  std::lock_guard lock(mutex_);
  // find() keeps a lookup of an unknown name from adding a null entry, and the returned pointer is
  // copied while the lock is still held.
  auto it = configurations_.find(*name);
  return it == configurations_.end() ? nullptr : it->second;
}

void QVConfigurationFileFactory::setBundle_forConfiguration(std::shared_ptr<QVBundle> bundle, const Text& name) {
  try {
    if (!name) return;
    // Declared before the lock, so it is destroyed after it and the old bundle is released with
    // the mutex free.
    std::shared_ptr<QVBundle> previous;
    std::lock_guard lock(mutex_);
    if (bundle) {
      previous = std::exchange(bundles_[*name], std::move(bundle));
    } else if (auto it = bundles_.find(*name); it != bundles_.end()) {
      previous = std::move(it->second);
      bundles_.erase(it);
    }
  } catch (...) {
  }
}

QVConfigurationFileFactory::Configurations QVConfigurationFileFactory::configurations() const {
  std::lock_guard lock(mutex_);
  return configurations_;
}

void QVConfigurationFileFactory::setConfigurations(Configurations configurations) {
  {
    std::lock_guard lock(mutex_);
    // Reservations are left alone: an add under way still registers its file afterwards, unless
    // the new map already has that name.
    configurations_.swap(configurations);
  }
  // The previous files go here, outside the lock.
}

QVConfigurationFileFactory::Bundles QVConfigurationFileFactory::bundles() const {
  std::lock_guard lock(mutex_);
  return bundles_;
}

void QVConfigurationFileFactory::setBundles(Bundles bundles) {
  std::lock_guard lock(mutex_);
  // The parameter now holds the old bundles and outlives the lock guard, so they too are released
  // after unlocking.
  bundles_.swap(bundles);
}
