// What the CPU offers beyond the build's baseline (x86-64 with SSE2, or
// ARMv8-A), decided at run time, so that kernels with a wider form use it
// where it runs and the same binary still runs everywhere.
//
// The CPU is asked directly (cpuid and xgetbv on x86-64, the kernel's
// HWCAP on aarch64), not through the compiler runtime's __builtin_cpu_supports:
// its __cpu_model does not link into a shared module under every toolchain
// the wheels are built with.
#pragma once

namespace plotwick {

// Whether AVX2 kernels may run: the CPU has AVX2, the OS saves its
// registers, and allow_cpu_extensions has not turned them off.
bool have_avx2();

// Whether the CRC-32C instructions may run: SSE4.2's crc32 with PCLMUL on
// x86-64, the ARMv8 CRC32 extension on aarch64; and allow_cpu_extensions
// has not turned them off.
bool have_crc32c();

// Every kernel with a wider form gives the same results as its baseline
// form. false keeps them all to the baseline (both answers above are false),
// so that tests can compare the two; true (the default) lets the CPU decide.
void allow_cpu_extensions(bool allowed);

}  // namespace plotwick
