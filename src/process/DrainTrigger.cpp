#include "process/DrainTrigger.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>

#ifdef _WIN32
#include <boost/asio/windows/object_handle.hpp>
#include <boost/system/error_code.hpp>

#include <windows.h>

#include <fmt/format.h>

#include <string>

#include "common/Logger.h"
#include "common/SystemError.h"
#else
#include <boost/asio/signal_set.hpp>

#include <csignal>
#endif

namespace corvane {

namespace asio = boost::asio;

#ifdef _WIN32

/// The event is named after the relay's own process id: the service host
/// knows its child's id from the process creation and needs nothing else.
/// Default security: the relay's own account (under the service, the
/// service's, which the service host runs as) may set it, other users not.
class DrainTrigger::Waiter {
 public:
  explicit Waiter(asio::io_context& loop) : event_(loop) {
    const std::string name = fmt::format("Local\\corvane-relay-drain-{}", ::GetCurrentProcessId());
    const std::wstring wideName(name.begin(), name.end());  // ASCII only
    // Manual reset: a request set before the wait begins stays set.
    HANDLE event = ::CreateEventW(nullptr, TRUE, FALSE, wideName.c_str());
    if (event == nullptr) {
      const boost::system::error_code error(static_cast<int>(::GetLastError()), boost::system::system_category());
      RELAY_LOG("ERROR: Can't create the drain event \"{}\": {}; the relay can't be drained.", name,
                lowerFirstLetter(error.message()));
      return;
    }
    event_.assign(event);
  }

  asio::awaitable<bool> wait() {
    if (!event_.is_open()) {
      co_return false;
    }
    auto [ec] = co_await event_.async_wait(asio::as_tuple(asio::use_awaitable));
    co_return !ec;
  }

  static std::string_view requestLine() { return "Drain requested."; }

 private:
  asio::windows::object_handle event_;
};

#else

class DrainTrigger::Waiter {
 public:
  explicit Waiter(asio::io_context& loop) : signals_(loop, SIGUSR1) {}

  asio::awaitable<bool> wait() {
    auto [ec, signal] = co_await signals_.async_wait(asio::as_tuple(asio::use_awaitable));
    co_return !ec;
  }

  static std::string_view requestLine() { return "Signal received: user defined signal 1"; }

 private:
  asio::signal_set signals_;
};

#endif

DrainTrigger::DrainTrigger(asio::io_context& loop) : waiter_(std::make_unique<Waiter>(loop)) {}

DrainTrigger::~DrainTrigger() = default;

asio::awaitable<bool> DrainTrigger::requested() { return waiter_->wait(); }

std::string_view DrainTrigger::requestLine() { return Waiter::requestLine(); }

}  // namespace corvane
