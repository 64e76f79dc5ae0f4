#include "engine/heapreuse.h"

#include <cstdlib>  // defines __GLIBC__ where the C library is glibc

#if defined(__GLIBC__)
#include <malloc.h>
#endif

namespace engine {

void keepFreedMemory() {
#if defined(__GLIBC__)
  // Every block from the heap rather than from a mapping of its own, and
  // the heap's top never given back.
  mallopt(M_MMAP_MAX, 0);
  mallopt(M_TRIM_THRESHOLD, -1);
#endif
}

}  // namespace engine
