// What the CPU offers beyond the build's baseline (x86-64 with SSE2),
// decided at run time, so that kernels with a wider form use it where it
// runs and the same binary still runs everywhere.
#pragma once

namespace plotwick {

// Whether AVX2 kernels may run: the CPU has AVX2 and allow_avx2 has not
// turned them off.
bool have_avx2();

// Every kernel with an AVX2 form gives the same results as its SSE2 form
// (or says where not). false keeps them all to the SSE2 form, so that tests
// can compare the two; true (the default) lets the CPU decide.
void allow_avx2(bool allowed);

}  // namespace plotwick
