/* Preloaded by `make test-wheels-aarch64` to take plotwick's portable CRC-32C
   path on a CPU that has the CRC32 instructions (every CPU model qemu offers
   has them): getauxval answers as the kernel would, less HWCAP_CRC32. */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <sys/auxv.h>

unsigned long getauxval(unsigned long type) {
  static unsigned long (*real)(unsigned long);
  if (!real) real = (unsigned long (*)(unsigned long))dlsym(RTLD_NEXT, "getauxval");
  unsigned long value = real(type);
  return type == AT_HWCAP ? value & ~(unsigned long)HWCAP_CRC32 : value;
}
