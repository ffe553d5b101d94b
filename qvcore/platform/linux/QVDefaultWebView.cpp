/*
 * Gives the core a web view that answers from fixed text instead of running a page. The factory
 * passes its pool to each view, the view compares the script text, and the completion gets a value
 * or an error in a later main-queue task.
 */
#include <qvcore/platform/linux/QVDefaultWebView.h>
#include <qvcore/platform/QVMainQueue.h>

#include <sys/utsname.h>

namespace {

class QVDefaultWebViewFactory : public QVWebViewFactory {
 public:
  std::shared_ptr<QVWebView> createWebView(std::shared_ptr<QVWebProcessPool> pool) override {
    return std::make_shared<QVDefaultWebView>(std::move(pool));
  }
};

}  // namespace

QVDefaultWebView::QVDefaultWebView(std::shared_ptr<QVWebProcessPool> pool) : pool_(std::move(pool)) {}

std::string QVDefaultWebView::userAgent() {
  std::string system = "Linux";
  std::string machine = "unknown";
  utsname names{};
  // Each fallback stands alone: a failed call keeps both, an empty field only its own.
  if (::uname(&names) == 0) {
    if (names.sysname[0] != '\0') system = names.sysname;
    if (names.machine[0] != '\0') machine = names.machine;
  }
  return "Mozilla/5.0 (X11; " + system + " " + machine +
         ") AppleWebKit/605.1.15 (KHTML, like Gecko) Version/16.0 Safari/605.1.15";
}

void QVDefaultWebView::evaluateJavaScript_completionHandler(const std::string& script, Completion completion) {
  if (!completion) return;
  // The match is exact: even "navigator.userAgent;" gets the error.
  if (script == "navigator.userAgent") {
    // The task captures the completion and the finished text, not the view, so the view may be
    // destroyed before it runs.
    QVMainQueue::main().async([completion = std::move(completion), agent = userAgent()] {
      completion(QVValue(agent), std::nullopt);
    });
  } else {
    QVMainQueue::main().async([completion = std::move(completion)] {
      completion(std::nullopt, std::string("this web view evaluates only navigator.userAgent"));
    });
  }
}

std::shared_ptr<QVWebViewFactory> QVMakeDefaultWebViewFactory() {
  return std::make_shared<QVDefaultWebViewFactory>();
}
