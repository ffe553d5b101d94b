#pragma once
#include <qvcore/core/QVExport.h>
#include <memory>
#include <string>

// Where the app keeps its data. The library reads no environment variables: the host says
// where its Library directory and main resource bundle are.
class QV_EXPORT QVDirectories {
 public:
  virtual ~QVDirectories() = default;
  // The app's Library directory, absolute, without a trailing separator. Need not exist yet.
  virtual std::string libraryDirectory() const = 0;
  // The app's main resource bundle (shipped resources), absolute, without a trailing separator.
  virtual std::string mainBundleDirectory() const = 0;
  // The user's home directory, for a Library directory given as "~" or "~/...": empty when the
  // user has none. The default asks the password database (QVUserHomeDirectory()).
  virtual std::string homeDirectory() const;
};

// Directories given once by the host.
class QV_EXPORT QVFixedDirectories : public QVDirectories {
 public:
  QVFixedDirectories(std::string library, std::string mainBundle);
  std::string libraryDirectory() const override { return library_; }
  std::string mainBundleDirectory() const override { return mainBundle_; }

 private:
  std::string library_;
  std::string mainBundle_;
};

// The default: the per-user data directory of the app, "<home>/.local/share/<program>/Library",
// with the home directory taken from the password database (not from the environment), and the
// directory of the running executable as the main bundle.
QV_EXPORT std::shared_ptr<QVDirectories> QVMakeDefaultDirectories();

// The user's home directory from the password database (never from the environment), without a
// trailing separator; empty when the user has no entry.
QV_EXPORT std::string QVUserHomeDirectory();
