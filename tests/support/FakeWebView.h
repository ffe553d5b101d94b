#pragma once
// A scripted web view factory for tests. Each web view it makes records the pool it was made
// with, the thread it was made on and the script it was asked for, and keeps the completion so
// that the test decides when and how the view answers. Answers are delivered on the main queue,
// as a real web engine delivers them; with an automatic answer set, every view answers at once
// (through the main queue) with it.
//
// Install with QVPlatform::setWebViewFactory(factory). Safe to query from any thread.
#include <qvcore/platform/QVMainQueue.h>
#include <qvcore/platform/QVWebView.h>

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace qvtest {

class FakeWebViewFactory : public QVWebViewFactory, public std::enable_shared_from_this<FakeWebViewFactory> {
 public:
  struct Answer {
    std::optional<QVValue> result;
    std::optional<std::string> error;
  };

  // One web view the factory made.
  struct Record {
    std::shared_ptr<QVWebProcessPool> pool;
    bool createdOnMainThread = false;
    std::vector<std::string> scripts;
    std::vector<QVWebView::Completion> pending;
  };

  class View : public QVWebView {
   public:
    View(std::weak_ptr<FakeWebViewFactory> factory, std::size_t index) : factory_(std::move(factory)), index_(index) {}
    void evaluateJavaScript_completionHandler(const std::string& script, Completion completion) override {
      if (auto factory = factory_.lock()) factory->evaluated(index_, script, std::move(completion));
    }

   private:
    std::weak_ptr<FakeWebViewFactory> factory_;
    std::size_t index_;
  };

  std::shared_ptr<QVWebView> createWebView(std::shared_ptr<QVWebProcessPool> pool) override {
    std::function<void()> hook;
    {
      std::lock_guard lock(mutex_);
      hook = beforeCreate_;
    }
    if (hook) hook();
    std::lock_guard lock(mutex_);
    Record record;
    record.pool = std::move(pool);
    record.createdOnMainThread = QVMainQueue::main().isMainThread();
    records_.push_back(std::move(record));
    return std::make_shared<View>(weak_from_this(), records_.size() - 1);
  }

  // Runs at the start of every later createWebView, before the view is recorded (for example to
  // hold the main thread a while, so that a caller that does not wait would notice).
  void setBeforeCreate(std::function<void()> hook) {
    std::lock_guard lock(mutex_);
    beforeCreate_ = std::move(hook);
  }

  // Every later evaluation answers with `answer` on the main queue without being told to.
  void answerAutomatically(Answer answer) {
    std::lock_guard lock(mutex_);
    automatic_ = std::move(answer);
  }

  // Queues `answer` on the main queue for every evaluation that has not been answered yet.
  void answerPending(Answer answer) {
    std::vector<QVWebView::Completion> completions;
    {
      std::lock_guard lock(mutex_);
      for (Record& record : records_)
        for (auto& completion : record.pending) completions.push_back(std::move(completion));
      for (Record& record : records_) record.pending.clear();
    }
    for (auto& completion : completions) deliver(std::move(completion), answer);
  }

  std::size_t createdCount() const {
    std::lock_guard lock(mutex_);
    return records_.size();
  }
  // A copy of the record of the index-th web view (0 for the first).
  Record record(std::size_t index) const {
    std::lock_guard lock(mutex_);
    Record copy;
    if (index < records_.size()) {
      copy.pool = records_[index].pool;
      copy.createdOnMainThread = records_[index].createdOnMainThread;
      copy.scripts = records_[index].scripts;
    }
    return copy;
  }
  std::size_t pendingCount() const {
    std::lock_guard lock(mutex_);
    std::size_t count = 0;
    for (const Record& record : records_) count += record.pending.size();
    return count;
  }

 private:
  void evaluated(std::size_t index, const std::string& script, QVWebView::Completion completion) {
    std::optional<Answer> automatic;
    {
      std::lock_guard lock(mutex_);
      records_[index].scripts.push_back(script);
      if (!automatic_) {
        records_[index].pending.push_back(std::move(completion));
        return;
      }
      automatic = automatic_;
    }
    deliver(std::move(completion), *automatic);
  }

  static void deliver(QVWebView::Completion completion, const Answer& answer) {
    QVMainQueue::main().async([completion = std::move(completion), answer] { completion(answer.result, answer.error); });
  }

  mutable std::mutex mutex_;
  std::vector<Record> records_;
  std::optional<Answer> automatic_;
  std::function<void()> beforeCreate_;
};

}  // namespace qvtest
