# shellcheck shell=bash
# Helpers of the install tests' scripts, sourced by them and by the parts they run in a private
# mount namespace.

failures=0
fail() {
  echo "FAIL: $*"
  failures=$((failures + 1))
}

# A throwaway root in the directory $1 (a private mount namespace's own): / overlaid with a tmpfs,
# with /dev, /proc, and empty /tmp and /run, so that what runs in it by chroot changes nothing of
# this machine. Prints the root's path.
throwaway_overlay_root() {
  local base=$1
  mount -t tmpfs tmpfs "$base"
  mkdir -p "$base/upper" "$base/work" "$base/root"
  mount -t overlay overlay -o "lowerdir=/,upperdir=$base/upper,workdir=$base/work" "$base/root"
  mount --rbind /dev "$base/root/dev"
  mount -t proc proc "$base/root/proc" 2>/dev/null || mount --rbind /proc "$base/root/proc"
  mount -t tmpfs tmpfs "$base/root/tmp"
  mount -t tmpfs tmpfs "$base/root/run"
  echo "$base/root"
}
