#pragma once
// The web view of the default factory. It runs no web engine: it answers the one script the
// core asks, "navigator.userAgent", with the user agent of this platform's WebKit,
// "Mozilla/5.0 (X11; <system> <machine>) AppleWebKit/605.1.15 (KHTML, like Gecko) Version/16.0 Safari/605.1.15"
// (system and machine from uname(2)), and fails every other script with an error text. Both
// answers are posted on the main queue, never given inside the call.
#include <qvcore/core/QVExport.h>
#include <qvcore/platform/QVWebView.h>

class QV_EXPORT QVDefaultWebView : public QVWebView {
 public:
  explicit QVDefaultWebView(std::shared_ptr<QVWebProcessPool> pool);
  void evaluateJavaScript_completionHandler(const std::string& script, Completion completion) override;

  // The pool the view was created with; kept for the view's lifetime, otherwise unused.
  const std::shared_ptr<QVWebProcessPool>& processPool() const { return pool_; }

  // The user agent text described above, for this machine.
  static std::string userAgent();

 private:
  std::shared_ptr<QVWebProcessPool> pool_;
};
