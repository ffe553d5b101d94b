#pragma once
// A resource bundle: a directory of files shipped with the app. A resource named N with the
// type T is the file "N.T" directly inside the directory (the file "N" when T is empty). The
// app's main bundle is the directory that the platform's directories name as the main bundle:
// the running program's own directory unless the host names another.
//
// What a caller may rely on:
// - A resource name is a single file name: a name that is empty, that holds a "/" or a zero
//   byte, or that is "." or "..", names no resource, and nothing outside the directory is ever
//   opened for it. The same holds for the type.
// - Only regular files are read. A symbolic link inside the bundle is not followed: a resource
//   that is a link counts as unreadable, because its target may lie outside the bundle. (The
//   bundle directory's own path may run through links: it is the host's to choose.) A FIFO, a
//   socket or a device is never waited on: it is refused as soon as it is opened.
// - A resource is read whole, up to kMaxResourceBytes; a larger one counts as unreadable.
// - Reading never throws; failures come back as an error text that names the file and the cause.
// - A bundle is immutable and safe to share between threads.
#include <qvcore/core/QVExport.h>
#include <qvcore/core/QVObject.h>

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

class QV_EXPORT QVBundle : public QVObject {
 public:
  // The most a resource may hold to be read.
  static constexpr std::size_t kMaxResourceBytes = 16u * 1024u * 1024u;

  // The bundle in the directory `path` (absolute; a trailing separator is dropped). The
  // directory need not exist yet.
  explicit QVBundle(std::string path);

  // The app's main bundle, as QVPlatform::directories() names it at the time of the call.
  static std::shared_ptr<QVBundle> mainBundle();

  const std::string& bundlePath() const { return path_; }

  // The path of the resource's file, or absent when `name` or `type` cannot name a file inside
  // the bundle (see above) or the bundle has no directory. The file is not examined.
  std::optional<std::string> pathForResource_ofType(std::string_view name, std::string_view type) const;

  // The resource's whole content as UTF-8 text, or absent with *error (when given) set to why:
  // no such resource, not a regular file, a symbolic link, larger than kMaxResourceBytes, a read
  // failure, or content that is not valid UTF-8.
  std::optional<std::string> textOfResource_ofType(std::string_view name, std::string_view type,
                                                   std::string* error = nullptr) const;

  // "<QVBundle: /path/of/the/bundle>".
  std::string description() const override;

 private:
  std::string path_;
};
