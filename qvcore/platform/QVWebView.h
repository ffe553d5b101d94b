#pragma once
// The off-screen web view through which the core reads the browser user agent. The library
// depends on no web engine: a host with its own plugs in its own factory.
#include <qvcore/core/QVExport.h>
#include <qvcore/core/QVObject.h>
#include <qvcore/core/QVValue.h>

#include <functional>
#include <memory>
#include <optional>
#include <string>

// A web process pool handed over by the host; opaque to the core, passed through to its web views.
class QV_EXPORT QVWebProcessPool {
 public:
  virtual ~QVWebProcessPool() = default;
};

class QV_EXPORT QVWebView : public QVObject {
 public:
  // result: the script's value, or std::nullopt; error: a description when evaluation failed.
  using Completion = std::function<void(std::optional<QVValue> result, std::optional<std::string> error)>;
  // Called on the main queue. Evaluates `script` and calls `completion` later, on the main queue,
  // never from inside this call.
  virtual void evaluateJavaScript_completionHandler(const std::string& script, Completion completion) = 0;
};

class QV_EXPORT QVWebViewFactory {
 public:
  virtual ~QVWebViewFactory() = default;
  // Called on the main queue. A zero-frame off-screen web view sharing `pool` when it is set.
  virtual std::shared_ptr<QVWebView> createWebView(std::shared_ptr<QVWebProcessPool> pool) = 0;
};

// The default factory: its web views answer "navigator.userAgent" with the user agent that this
// platform's web engine reports, built from the operating system's name and machine, e.g.
// "Mozilla/5.0 (X11; Linux x86_64) AppleWebKit/605.1.15 (KHTML, like Gecko) Version/16.0 Safari/605.1.15";
// any other script fails with an error. The answer is posted on the main queue.
QV_EXPORT std::shared_ptr<QVWebViewFactory> QVMakeDefaultWebViewFactory();
