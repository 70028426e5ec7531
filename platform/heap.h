// The process heap's layout.
#pragma once

namespace platform {

// Makes every thread allocate from one heap arena. A mounted drive builds a listing on
// whichever of its file-system threads takes the request: with an arena per thread, a
// listing of 100,000 items took megabytes afresh while the last one's lay free in another
// thread's arena. Call before the program starts threads.
void use_one_heap_arena();

}  // namespace platform
