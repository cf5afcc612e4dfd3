/*
 * Asks the C library's allocator to release unused heap memory.
 */
#include "common/FreedMemory.h"

#include <malloc.h>

namespace corvane {

void returnFreedMemoryToSystem() {
#ifdef _WIN32
  ::_heapmin();
#else
  ::malloc_trim(0);
#endif
}

}  // namespace corvane
