// Keeping freed memory in the process for the next allocation.
#ifndef LSSVM_ENGINE_HEAPREUSE_H
#define LSSVM_ENGINE_HEAPREUSE_H

namespace engine {

// From now on, large blocks that are freed stay with the process instead of
// going back to the system, so that a later allocation of about the same
// size (the next sigma's kernel matrix and factor in a search) reuses pages
// already mapped rather than faulting in fresh zeroed ones, which on a
// virtual machine costs about as much as filling them. Changes no number;
// where the C library offers no such setting, does nothing.
void keepFreedMemory();

}  // namespace engine

#endif
