#pragma once

namespace corvane {

/// Hands the heap's free memory back to the system, so a process past its
/// peak does not keep the peak's size.
void returnFreedMemoryToSystem();

}  // namespace corvane
