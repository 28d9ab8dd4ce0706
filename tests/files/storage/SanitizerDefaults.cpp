// The crash tests of this binary fork a child for every crash they inject, thousands in all. Under
// AddressSanitizer each allocation stores its stack in a table that a forked child shares with its
// parent copy-on-write, so every allocation of every child copied pages of that table: half of the
// binary's time went to those copies. Without allocation stacks the children write nothing there.
// A report still shows where the bad access happened; run with ASAN_OPTIONS=malloc_context_size=30
// to see where the memory was allocated and freed as well. The environment's options win over these.
extern "C" __attribute__((used)) const char* __asan_default_options() {
    return "malloc_context_size=0";
}
