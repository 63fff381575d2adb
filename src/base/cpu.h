#pragma once
// What the processor offers beyond the instructions the program is built for. Code for such
// instructions is compiled beside the plain code (with a target attribute) and chosen by these
// answers at run time.

namespace lunso::base {

// Whether code for AVX2 runs: where the processor has it, unless it was set aside.
bool use_avx2();

// Sets the code for AVX2 aside, or lets it run again: tests run the plain code too on processors
// that have AVX2.
void set_aside_avx2(bool aside);

} // namespace lunso::base
