#include "common/LongLivedMemory.h"

namespace corvane {

// Chunks double as they are used up, so a burst of thousands of descriptors
// adds a handful of large chunks rather than thousands of small blocks
// scattered through the heap.
LongLivedMemory::LongLivedMemory() : arena_(initialChunk) {}

LongLivedMemory& LongLivedMemory::instance() {
  static auto* const memory = new LongLivedMemory;
  return *memory;
}

void* LongLivedMemory::do_allocate(std::size_t bytes, std::size_t alignment) {
  const std::scoped_lock lock(mutex_);
  void* memory = arena_.allocate(bytes, alignment);
  inUse_.fetch_add(bytes, std::memory_order_relaxed);
  return memory;
}

void LongLivedMemory::do_deallocate(void* memory, std::size_t bytes, std::size_t alignment) {
  const std::scoped_lock lock(mutex_);
  arena_.deallocate(memory, bytes, alignment);
  inUse_.fetch_sub(bytes, std::memory_order_relaxed);
}

bool LongLivedMemory::do_is_equal(const std::pmr::memory_resource& other) const noexcept { return this == &other; }

}  // namespace corvane
