"""Which CRC-32C path an installed plotwick takes on this aarch64 machine.

base/cpu.cpp asks the kernel once (getauxval(AT_HWCAP) & HWCAP_CRC32)
and uses the ARMv8 CRC32 instructions if the CPU has them, else the portable
table; this asks the same question. Under qemu-user it also shows the
instructions ran: a child writes and reads back records with qemu logging
each translated block's guest instructions (QEMU_LOG=in_asm), and the log is
searched for crc32c. Run with the interpreter of the venv under test
(`make test-wheels-aarch64`)."""

import ctypes
import os
import platform
import subprocess
import sys
import tempfile

AT_HWCAP = 16
HWCAP_CRC32 = 1 << 7  # the arm64 kernel's bit (asm/hwcap.h)

CHILD = """
import sys, plotwick
w = plotwick.EventWriter(sys.argv[1])
for step in range(200):
    w.add_scalar("loss", 1.0 / (step + 1), step)
w.flush()
assert len(list(plotwick.EventReader(w.filename))) == 201
"""


def main():
    if platform.machine() != "aarch64":
        sys.exit(f"crc_path.py reports the aarch64 paths; this is {platform.machine()}")
    libc = ctypes.CDLL(None)
    libc.getauxval.restype = ctypes.c_ulong
    hwcap = libc.getauxval(AT_HWCAP)
    has_crc = bool(hwcap & HWCAP_CRC32)
    cpu = os.environ.get("QEMU_CPU", "qemu's default")
    path = "the ARMv8 CRC32 instructions (core/crc32c_hw.cpp)" if has_crc else "the portable table (core/crc32c.cpp)"
    print(f"CRC-32C on {platform.machine()}, CPU {cpu}: HWCAP {hwcap:#x}, CRC32 {'present' if has_crc else 'absent'}: {path}")

    with tempfile.TemporaryDirectory() as tmp:
        log = os.path.join(tmp, "qemu.log")
        env = dict(os.environ, QEMU_LOG="in_asm", QEMU_LOG_FILENAME=log)
        subprocess.run([sys.executable, "-c", CHILD, tmp], env=env, check=True)
        if not os.path.exists(log):
            print("not under qemu-user (no instruction log): the HWCAP answer above is what ran")
            return
        with open(log, errors="replace") as f:
            crc_instructions = sum(1 for line in f if "crc32c" in line)
    print(f"qemu translated {crc_instructions} crc32c instructions for the child's writes and reads")
    if has_crc and crc_instructions == 0:
        sys.exit("FAILED: HWCAP has CRC32 but no crc32c instruction ran")
    if not has_crc and crc_instructions:
        sys.exit("FAILED: HWCAP lacks CRC32 but crc32c instructions ran")


if __name__ == "__main__":
    main()
