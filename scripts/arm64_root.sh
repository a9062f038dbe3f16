# Sourced by build_wheels.sh and test_wheels.sh for aarch64 wheels: arm64
# Debian roots under build/arm64-roots/<release>, run on this x86_64 machine
# through qemu-user-static. Each root gives one CPython (its python3, with the
# -dev headers the cross build compiles against), so an aarch64 wheel is
# built only for a Python that a root can run.

ROOTS_DIR=build/arm64-roots
DEBIAN_MIRROR=${DEBIAN_MIRROR:-http://deb.debian.org/debian}

# The Debian release whose python3 is CPython $1.
debian_release_for() {
  case $1 in
    3.9) echo bullseye ;;
    3.11) echo bookworm ;;
    3.13) echo trixie ;;
    *) echo "no Debian release runs CPython $1 on arm64 (3.9: bullseye, 3.11: bookworm, 3.13: trixie)" >&2
       return 1 ;;
  esac
}

# qemu-user-static registered with the kernel (binfmt_misc, flag F: the
# emulator is opened now, so it need not exist inside the roots).
arm64_binfmt() {
  if [ ! -x /usr/bin/qemu-aarch64-static ] || ! command -v debootstrap >/dev/null; then
    apt-get install -y -q qemu-user-static debootstrap >/dev/null
  fi
  local misc=/proc/sys/fs/binfmt_misc
  mountpoint -q $misc || mount -t binfmt_misc binfmt_misc $misc
  if [ ! -e $misc/qemu-aarch64 ]; then
    echo "registering qemu-aarch64-static for arm64 binaries (binfmt_misc)" >&2
    cat /usr/lib/binfmt.d/qemu-aarch64.conf >$misc/register
  fi
}

# The root of CPython $1, made on first use; prints its path.
arm64_root() {
  local release root
  release=$(debian_release_for "$1") || return 1
  root=$PWD/$ROOTS_DIR/$release
  if [ ! -e "$root/.complete" ]; then
    arm64_binfmt
    echo "== arm64 Debian $release root in $root (debootstrap, a few minutes)" >&2
    ! mountpoint -q "$root/proc" || umount "$root/proc"
    rm -rf "$root"
    mkdir -p "$ROOTS_DIR"
    debootstrap --arch=arm64 --variant=minbase --include=python3,python3-venv,python3-dev \
      "$release" "$root" "$DEBIAN_MIRROR" >"$root.log" 2>&1 ||
      { echo "debootstrap $release failed, see $root.log" >&2; return 1; }
    touch "$root/.complete"
  fi
  echo "$root"
}

# Runs a command inside root $1 (as root, in /), with /proc and the network;
# /proc is unmounted again after, so that `make clean` can remove the root.
in_root() {
  local root=$1 status=0 mounted=
  shift
  arm64_binfmt
  if ! mountpoint -q "$root/proc"; then
    mount -t proc proc "$root/proc"
    mounted=1
  fi
  cp -L /etc/resolv.conf "$root/etc/resolv.conf"
  # This machine's trust store, for pip behind whatever proxy this machine's
  # own pip goes through.
  cp -L /etc/ssl/certs/ca-certificates.crt "$root/etc/ssl/host-ca-certificates.crt"
  chroot "$root" /usr/bin/env -i PATH=/usr/local/bin:/usr/bin:/bin HOME=/root LANG=C.UTF-8 \
    PIP_CERT=/etc/ssl/host-ca-certificates.crt ${QEMU_CPU:+QEMU_CPU=$QEMU_CPU} "$@" || status=$?
  [ -z "$mounted" ] || umount "$root/proc"
  return $status
}
