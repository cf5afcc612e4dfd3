#include "http/HttpSessions.h"

#include <boost/asio/post.hpp>

namespace corvane {

HttpSessions::Mark::~Mark() {
  if (sessions_ != nullptr) {
    sessions_->leave(id_);
  }
}

HttpSessions::Mark HttpSessions::enter(const boost::asio::any_io_executor& loop) {
  auto windDown = std::make_shared<std::function<void()>>();
  std::lock_guard lock(mutex_);
  const std::uint64_t id = nextId_++;
  entries_.emplace(id, Entry{loop, windDown});
  return Mark(shared_from_this(), id, std::move(windDown));
}

void HttpSessions::leave(std::uint64_t id) {
  std::lock_guard lock(mutex_);
  entries_.erase(id);
}

std::size_t HttpSessions::count() const {
  std::lock_guard lock(mutex_);
  return entries_.size();
}

void HttpSessions::windDown() {
  // Set before the notices go out: a session that misses its notice (it was
  // not listening yet) sees the flag before its next read.
  windingDown_ = true;
  std::lock_guard lock(mutex_);
  for (const auto& [id, entry] : entries_) {
    // The mark is dropped on the session's loop, so on that loop a notice
    // either finds the session whole or finds nothing.
    boost::asio::post(entry.loop, [windDown = entry.windDown] {
      if (const auto hook = windDown.lock(); hook != nullptr && *hook) {
        (*hook)();
      }
    });
  }
}

}  // namespace corvane
