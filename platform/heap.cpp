/*
 * Caps glibc malloc at one arena through mallopt's M_ARENA_MAX.
 */
#include "heap.h"

#include <malloc.h>

namespace platform {

void use_one_heap_arena() { ::mallopt(M_ARENA_MAX, 1); }

}  // namespace platform
