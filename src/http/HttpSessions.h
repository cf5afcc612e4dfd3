#pragma once

#include <boost/asio/any_io_executor.hpp>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <unordered_map>

namespace corvane {

/// The HTTP sessions in progress, each from its accept to its end (its
/// connection closed or taken over by a group), so that a reload can wind
/// them down and wait for them. Sessions run on every loop; the set is shared
/// by the server and every session's mark, because at the end of the process
/// the loops destroy the sessions' frames after the server.
class HttpSessions : public std::enable_shared_from_this<HttpSessions> {
 public:
  /// What a session holds while it runs: it is counted, and it is told when
  /// the sessions wind down.
  class Mark {
   public:
    Mark(Mark&& other) noexcept = default;
    Mark& operator=(Mark&&) = delete;
    ~Mark();

    /// `windDown` runs on the session's loop each time the sessions wind
    /// down; empty, nothing runs. Set it on that loop only, and clear it (or
    /// drop the mark) before whatever it refers to is gone.
    void onWindDown(std::function<void()> windDown) { *windDown_ = std::move(windDown); }

   private:
    friend class HttpSessions;
    Mark(std::shared_ptr<HttpSessions> sessions, std::uint64_t id, std::shared_ptr<std::function<void()>> windDown)
        : sessions_(std::move(sessions)), id_(id), windDown_(std::move(windDown)) {}

    std::shared_ptr<HttpSessions> sessions_;
    std::uint64_t id_ = 0;
    std::shared_ptr<std::function<void()>> windDown_;
  };

  static std::shared_ptr<HttpSessions> create() { return std::shared_ptr<HttpSessions>(new HttpSessions); }

  /// Counts a session whose tasks run on `loop` until the mark is dropped.
  Mark enter(const boost::asio::any_io_executor& loop);
  [[nodiscard]] std::size_t count() const;

  /// From now on every session ends after the exchange in progress, whose
  /// reply says so; the ones idle between two requests are told at once, on
  /// their loops. A connection that has not brought its first request yet is
  /// no idle one: its client is about to ask.
  void windDown();
  /// Sessions keep their connections alive again; those that ended meanwhile stay gone.
  void resume() { windingDown_ = false; }
  [[nodiscard]] bool windingDown() const { return windingDown_; }

 private:
  HttpSessions() = default;
  void leave(std::uint64_t id);

  struct Entry {
    boost::asio::any_io_executor loop;
    /// Held by the mark alone: once it is dropped, a late notice finds nothing.
    std::weak_ptr<std::function<void()>> windDown;
  };

  mutable std::mutex mutex_;
  std::unordered_map<std::uint64_t, Entry> entries_;
  std::uint64_t nextId_ = 0;
  std::atomic<bool> windingDown_{false};
};

}  // namespace corvane
