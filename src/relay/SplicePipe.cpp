/*
 * Recycles kernel pipes per thread: `take` pops a spare pair of descriptors or makes a new one,
 * and `release`, reached from the destructor and from move assignment, puts an empty pipe back or
 * closes it. The pool is thread-local and needs no lock; a pipe joins the pool of the thread that
 * releases it.
 */
#include "relay/SplicePipe.h"

#include <fcntl.h>
#include <unistd.h>

#include <utility>

namespace corvane {

namespace {

/// The empty pipes of one loop's thread, closed when the thread ends.
class PipePool {
 public:
  static constexpr std::size_t maxCached = 64;

  ~PipePool() {
    for (auto [readEnd, writeEnd] : spare_) {
      ::close(readEnd);
      ::close(writeEnd);
    }
  }

  std::vector<std::pair<int, int>> spare_;
};

PipePool& localPool() {
  thread_local PipePool pool;
  return pool;
}

}  // namespace

// The source keeps -1 for both ends, so its destructor releases nothing and no descriptor has two
// owners.
SplicePipe::SplicePipe(SplicePipe&& other) noexcept
    : pending(std::exchange(other.pending, 0)),
      readEnd_(std::exchange(other.readEnd_, -1)),
      writeEnd_(std::exchange(other.writeEnd_, -1)) {}

SplicePipe& SplicePipe::operator=(SplicePipe&& other) noexcept {
  if (this != &other) {
    release();
    pending = std::exchange(other.pending, 0);
    readEnd_ = std::exchange(other.readEnd_, -1);
    writeEnd_ = std::exchange(other.writeEnd_, -1);
  }
  return *this;
}

SplicePipe::~SplicePipe() { release(); }

SplicePipe SplicePipe::take() {
  PipePool& pool = localPool();
  if (!pool.spare_.empty()) {
    auto [readEnd, writeEnd] = pool.spare_.back();
    pool.spare_.pop_back();
    return {readEnd, writeEnd};
  }
  int ends[2];
  if (::pipe2(ends, O_CLOEXEC | O_NONBLOCK) != 0) {
    return {};
  }
  // A bigger pipe moves more per splice; the default stays when the system refuses.
  ::fcntl(ends[1], F_SETPIPE_SZ, static_cast<int>(capacity));
  return {ends[0], ends[1]};
}

void SplicePipe::release() {
  if (!valid()) {
    return;
  }
  PipePool& pool = localPool();
  // `pending` alone tells whether bytes are left, so whoever splices must keep it exact: one byte
  // pending closes the pipe, as does a pool already holding 64.
  if (pending == 0 && pool.spare_.size() < PipePool::maxCached) {
    pool.spare_.emplace_back(readEnd_, writeEnd_);
    // Forgotten without closing: the pool owns the descriptors now.
    readEnd_ = writeEnd_ = -1;
    return;
  }
  closeEnds();
}

void SplicePipe::closeEnds() {
  ::close(readEnd_);
  ::close(writeEnd_);
  readEnd_ = writeEnd_ = -1;
  pending = 0;
}

}  // namespace corvane
