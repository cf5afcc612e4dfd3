// A task spawned on its own that ends by an exception: the failure is logged
// and reaches whoever must act on it, here the server error queue.
#include "common/TaskFailureHandler.h"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>

#include "common/Logger.h"
#include "http/ServerErrorQueue.h"

namespace corvane {
namespace {

namespace asio = boost::asio;

/// Collects the process log while it lives.
class CapturedFailureLog {
 public:
  CapturedFailureLog() {
    // The sink holds a pointer to this object, so it may run only while the object is alive and at
    // the same address.
    Logger::instance().setSink([this](std::string_view lines) {
      std::lock_guard lock(mutex_);
      text_.append(lines);
    });
  }
  // Swapping in an empty sink happens before mutex_ and text_ are destroyed, so the logger no
  // longer holds a callback into them.
  ~CapturedFailureLog() { Logger::instance().setSink({}); }
  // A copy's destructor would also reset the sink and cut off capture for the original.
  CapturedFailureLog(const CapturedFailureLog&) = delete;
  CapturedFailureLog& operator=(const CapturedFailureLog&) = delete;

  std::string text() {
    // Flushing comes before locking because the sink takes the same mutex; holding it during the
    // flush could block the very lines being waited for.
    Logger::instance().flush();
    std::lock_guard lock(mutex_);
    return text_;
  }

 private:
  std::mutex mutex_;
  std::string text_;
};

// The unreachable co_return makes this a coroutine. Without it the exception would leave the plain
// call in the test body, before co_spawn could pass it to the handler.
asio::awaitable<void> failingTask() {
  throw std::runtime_error("accept: descriptor table broken");
  co_return;
}

asio::awaitable<void> finishingTask() { co_return; }

TEST(TaskFailureHandlerTest, FailureIsLoggedAndHandedOn) {
  CapturedFailureLog log;
  asio::io_context context;
  std::optional<Error> handedOn;
  asio::co_spawn(context, failingTask(),
                 TaskFailureHandler("HTTP listener", [&handedOn](Error error) { handedOn = std::move(error); }));
  // The spawned task runs inside run(), so handedOn may be checked only afterwards.
  context.run();
  ASSERT_TRUE(handedOn.has_value());
  EXPECT_EQ(handedOn->message(), "HTTP listener failed: accept: descriptor table broken");
  EXPECT_NE(log.text().find(": ERROR: HTTP listener failed: accept: descriptor table broken\n"), std::string::npos)
      << log.text();
}

TEST(TaskFailureHandlerTest, NormalEndIsNoFailure) {
  CapturedFailureLog log;
  asio::io_context context;
  bool called = false;
  asio::co_spawn(context, finishingTask(), TaskFailureHandler("Sampling clock", [&called](const Error&) {
                   called = true;
                 }));
  context.run();
  EXPECT_FALSE(called);
  EXPECT_EQ(log.text().find("ERROR"), std::string::npos);
}

TEST(TaskFailureHandlerTest, FailureReportedToTheServerErrorQueueReachesItsTaker) {
  CapturedFailureLog log;
  asio::io_context context;
  ServerErrorQueue errors(context.get_executor());
  std::optional<Error> taken;
  asio::co_spawn(context, failingTask(),
                 TaskFailureHandler("HTTP listener", [&errors](Error error) { errors.report(std::move(error)); }));
  // Passing the lambda itself, not the awaitable it returns, lets co_spawn keep its captures alive
  // while take() is suspended.
  asio::co_spawn(
      context, [&errors, &taken]() -> asio::awaitable<void> { taken = co_await errors.take(); },
      [](const std::exception_ptr&) {});
  context.run();
  ASSERT_TRUE(taken.has_value());
  EXPECT_EQ(taken->message(), "HTTP listener failed: accept: descriptor table broken");
}

}  // namespace
}  // namespace corvane
