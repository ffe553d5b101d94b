/*
 * Checks that the default web view answers navigator.userAgent and fails other scripts with an
 * error text. Script tests go through one helper, which starts the script and then drains the main
 * queue, where the answer arrives. The last test covers the process pool.
 */
#include <qvcore/platform/QVMainQueue.h>
#include <qvcore/platform/linux/QVDefaultWebView.h>

#include <gtest/gtest.h>

#include <sys/utsname.h>

namespace {

struct Answer {
  bool called = false;
  std::optional<QVValue> result;
  std::optional<std::string> error;
};

Answer evaluate(QVWebView& view, const std::string& script) {
  Answer answer;
  view.evaluateJavaScript_completionHandler(script, [&answer](std::optional<QVValue> result, std::optional<std::string> error) {
    answer.called = true;
    answer.result = std::move(result);
    answer.error = std::move(error);
  });
  EXPECT_FALSE(answer.called) << "answered inside the call";
  // The handler holds a reference to the local answer, so it must run before this function
  // returns; looping until nothing is dispatched also runs work queued meanwhile.
  while (QVMainQueue::main().dispatchPending() > 0) {
  }
  return answer;
}

TEST(DefaultWebViewTest, AnswersTheUserAgentOnTheMainQueue) {
  auto view = QVMakeDefaultWebViewFactory()->createWebView(nullptr);
  ASSERT_TRUE(view);
  utsname names{};
  ASSERT_EQ(::uname(&names), 0);
  Answer answer = evaluate(*view, "navigator.userAgent");
  ASSERT_TRUE(answer.called);
  EXPECT_EQ(answer.error, std::nullopt);
  // Built from uname at run time: sysname Linux and machine x86_64 give "X11; Linux x86_64".
  EXPECT_EQ(answer.result, QVValue(std::string("Mozilla/5.0 (X11; ") + names.sysname + " " + names.machine +
                                   ") AppleWebKit/605.1.15 (KHTML, like Gecko) Version/16.0 Safari/605.1.15"));
}

class DefaultWebViewOtherScriptTest : public ::testing::TestWithParam<std::string> {};

TEST_P(DefaultWebViewOtherScriptTest, FailsWithAnErrorText) {
  auto view = QVMakeDefaultWebViewFactory()->createWebView(nullptr);
  Answer answer = evaluate(*view, GetParam());
  ASSERT_TRUE(answer.called);
  EXPECT_EQ(answer.result, std::nullopt);
  ASSERT_TRUE(answer.error.has_value());
  EXPECT_FALSE(answer.error->empty());
}

// The last script starts with the answered one, so matching by prefix would fail here.
INSTANTIATE_TEST_SUITE_P(Scripts, DefaultWebViewOtherScriptTest,
                         ::testing::Values("document.title", "", "navigator.platform", "navigator.userAgent.length"));

TEST(DefaultWebViewTest, KeepsTheProcessPoolItWasCreatedWith) {
  auto pool = std::make_shared<QVWebProcessPool>();
  auto view = std::dynamic_pointer_cast<QVDefaultWebView>(QVMakeDefaultWebViewFactory()->createWebView(pool));
  ASSERT_TRUE(view);
  // Compares pointers: the very same pool, not a copy.
  EXPECT_EQ(view->processPool(), pool);
}

}  // namespace
