#!/usr/bin/env bash
# Checks the installed systemd unit's sandbox: its exposure figure from
# `systemd-analyze security --offline=yes`, and that the server still works inside it. The second
# part runs the installed launcher the way the unit starts it, with the unit's restrictions
# emulated by unshare, setpriv and mounts (no systemd runs here): its own user and group, no new
# privileges, only the capabilities of CapabilityBoundingSet/AmbientCapabilities, a read-only view
# of / with only ReadWritePaths writable, a private /tmp, no home directories, a minimal /dev and
# /proc with hidepid and subset=pid. It then checks that the server binds its ports (the shipped
# settings' ports, below 1024), serves TLS with its key, and writes its database and logs.
# Everything runs in a private mount and network namespace over a throwaway overlay of /, set up
# by the package's own postinst, so this machine is left unchanged. Exit 0 passed, 1 failed, 77
# skipped.
#
# usage: unit_hardening_test.sh BUILD_DIR SOURCE_DIR [CMAKE]
set -euo pipefail
build=$1
source_dir=$2
cmake=${3:-cmake}

# The highest exposure the unit may have (systemd-analyze's scale: 0 safe, 10 unprotected).
max_exposure=2.0
# How long the server may take to open its ports and database.
start_wait_sec=20

work=$(mktemp -d /tmp/calmnest-unit-XXXXXX)
trap 'rm -rf "$work"' EXIT
# shellcheck source=tests/install/install_test_lib.sh
source "$(dirname "$0")/install_test_lib.sh"

if ! DESTDIR="$work/stage" "$cmake" --install "$build" --prefix /usr --strip >"$work/install.log" 2>&1; then
  cat "$work/install.log"
  echo "FAIL: cmake --install (is the whole tree built?)"
  exit 1
fi
unit=$work/stage/usr/lib/systemd/system/calmnest.service

if command -v systemd-analyze >/dev/null; then
  systemd-analyze security --offline=yes "$unit" >"$work/security.log" 2>&1 || true
  exposure=$(sed -n 's/.*Overall exposure level for calmnest.service: \([0-9.]*\).*/\1/p' "$work/security.log")
  if [ -z "$exposure" ]; then
    cat "$work/security.log"
    fail "systemd-analyze security gave no exposure figure"
  elif awk -v e="$exposure" -v m="$max_exposure" 'BEGIN { exit !(e > m) }'; then
    grep '✗' "$work/security.log" || true
    fail "exposure $exposure is above $max_exposure"
  else
    echo "systemd-analyze security: exposure $exposure (at most $max_exposure)"
  fi
else
  echo "SKIP (in part): systemd-analyze is missing; the exposure figure is not checked"
fi

emulation_tools() {
  [ "$(id -u)" = 0 ] || return 1
  for tool in unshare setpriv chroot ip openssl; do
    command -v "$tool" >/dev/null || return 1
  done
  mkdir -p "$work/probe"
  unshare --mount --net --fork sh -c "mount -t tmpfs tmpfs '$work/probe'" 2>/dev/null
}
if ! emulation_tools; then
  echo "SKIP: the unit's sandbox cannot be emulated here (needs root, mount and network" \
    "namespaces, setpriv, ip and openssl)"
  [ "$failures" = 0 ] || exit 1
  exit 77
fi

cp "$source_dir/packaging/debian/postinst" "$work/postinst"
# Runs in the private mount and network namespace.
cat >"$work/sandbox.sh" <<'INNER'
set -euo pipefail
work=$1
unit=$2
start_wait_sec=$3
# shellcheck source=tests/install/install_test_lib.sh
source "$work/install_test_lib.sh"
# The last value of a [Service] setting of the unit, empty when it is not set.
setting() {
  sed -n "s/^$1=//p" "$unit" | tail -n 1
}
expect_setting() {  # NAME VALUE: the emulation below is written for that value
  [ "$(setting "$1")" = "$2" ] || fail "the unit's $1 is '$(setting "$1")', the emulation applies $1=$2"
}

r=$(throwaway_overlay_root "$work/ovl")
cp -a "$work/stage/." "$r/"
cp "$work/postinst" "$r/tmp/postinst"
if ! chroot "$r" sh /tmp/postinst configure >"$work/postinst.log" 2>&1; then
  cat "$work/postinst.log"
  echo "FAIL: postinst configure"
  exit 1
fi
ip link set lo up

user=$(setting User)
group=$(setting Group)
workdir=$(setting WorkingDirectory)
umask_value=$(setting UMask)
nofile=$(setting LimitNOFILE)
exec_start=$(setting ExecStart)
read -r -a writable <<<"$(setting ReadWritePaths)"
caps=$(setting CapabilityBoundingSet | tr 'A-Z' 'a-z' | sed 's/cap_//g; s/ \+/,+/g')
ambient=$(setting AmbientCapabilities | tr 'A-Z' 'a-z' | sed 's/cap_//g; s/ \+/,+/g')
for name in NoNewPrivileges PrivateTmp ProtectHome PrivateDevices ProtectKernelTunables \
  ProtectControlGroups; do
  expect_setting "$name" yes
done
expect_setting ProtectSystem strict
expect_setting ProtectProc invisible
expect_setting ProcSubset pid

# The unit's identity and capabilities, as systemd sets them before it runs ExecStart. Each step
# execs the next, so the process started is the server itself.
cat >"$r/run/as-service" <<WRAPPER
#!/bin/sh
ulimit -n $nofile 2>/dev/null || ulimit -n "\$(ulimit -Hn)"
exec setpriv --reuid=$user --regid=$group --init-groups --no-new-privs \\
  --bounding-set=-all,+$caps --inh-caps=-all,+$ambient --ambient-caps=-all,+$ambient \\
  -- sh -c 'umask $umask_value && cd $workdir && exec "\$0" "\$@"' "\$@"
WRAPPER
chmod 755 "$r/run/as-service"
as_service() {
  chroot "$r" /run/as-service "$@"
}

# PrivateTmp
mount -t tmpfs -o mode=1777 tmpfs "$r/tmp"
mount -t tmpfs -o mode=1777 tmpfs "$r/var/tmp"
# ProtectHome: empty and inaccessible.
for dir in /home /root /run/user; do
  mkdir -p "$r$dir"
  mount -t tmpfs -o mode=000 tmpfs "$r$dir"
done
# PrivateDevices: the pseudo devices only.
umount -l "$r/dev"
mount -t tmpfs -o mode=755 tmpfs "$r/dev"
for dev in null zero full random urandom tty; do
  touch "$r/dev/$dev"
  mount --bind "/dev/$dev" "$r/dev/$dev"
done
mkdir -p "$r/dev/shm" "$r/dev/pts"
mount -t tmpfs -o mode=1777 tmpfs "$r/dev/shm"
# ProtectProc=invisible, ProcSubset=pid
umount -l "$r/proc"
mount -t proc -o hidepid=invisible,subset=pid proc "$r/proc"
# ReadWritePaths: their own mounts, left writable below.
for dir in "${writable[@]}"; do
  mount --bind "$r$dir" "$r$dir"
done
# ProtectSystem=strict: every other mount read-only. /sys is not mounted at all, which covers
# ProtectKernelTunables and ProtectControlGroups there.
keep_writable() {
  case "$1" in
    "$r/tmp" | "$r/var/tmp" | "$r/dev/shm") return 0 ;;
  esac
  for dir in "${writable[@]}"; do
    [ "$1" = "$r$dir" ] && return 0
  done
  return 1
}
awk '{print $5}' /proc/self/mountinfo | while read -r point; do
  case "$point" in
    "$r" | "$r"/*) keep_writable "$point" || mount -o remount,bind,ro "$point" ;;
  esac
done

# The emulation holds: / is read-only, the working directory is not.
as_service touch "$workdir/probe" || fail "the working directory is not writable"
if as_service touch /usr/share/calmnest/probe 2>"$work/probe.log"; then
  fail "the sandbox lets the service write /usr"
fi
grep -q "Read-only file system" "$work/probe.log" || fail "/usr is not read-only: $(cat "$work/probe.log")"

# The settings are a link to /etc/calmnest, read through the throwaway root.
port() {
  chroot "$r" sed -n "s/^$1 *= *//p" "$workdir/settings.ini" | head -n 1
}
plain_ports=("$(port DEVICE_PORT)" "$(port CLIENT_PORT)")
tls_ports=("$(port DEVICE_SSL_PORT)" "$(port CLIENT_SSL_PORT)")

# shellcheck disable=SC2086 # ExecStart's words
chroot "$r" /run/as-service $exec_start >"$work/launcher.out" 2>&1 &
pid=$!
stop_server() {
  if kill -0 "$pid" 2>/dev/null; then
    kill -TERM "$pid"
    wait "$pid" || fail "the launcher exited with $? on SIGTERM"
  fi
}
trap stop_server EXIT

listening() {
  bash -c "exec 3<>/dev/tcp/127.0.0.1/$1" 2>/dev/null
}
database=$r$workdir/database/app_db.db
log=$r$workdir/logs/log.txt
up=0
for _ in $(seq "$((start_wait_sec * 10))"); do
  ready=1
  for p in "${plain_ports[@]}" "${tls_ports[@]}"; do
    listening "$p" || ready=0
  done
  # The log is flushed about once a second.
  if [ "$ready" = 1 ] && [ -s "$database" ] && [ -s "$log" ]; then
    up=1
    break
  fi
  kill -0 "$pid" 2>/dev/null || break
  sleep 0.1
done
if [ "$up" = 0 ]; then
  cat "$work/launcher.out"
  for p in "${plain_ports[@]}" "${tls_ports[@]}"; do
    listening "$p" || fail "port $p is not listening"
  done
  [ -s "$database" ] || fail "no database was written"
  [ -s "$log" ] || fail "no log was written"
  exit 1
fi

# The process has what the unit grants and no more.
status=$(cat "/proc/$pid/status")
grep -q "^NoNewPrivs:[[:space:]]*1$" <<<"$status" || fail "NoNewPrivs is not set"
grep -q "^CapBnd:[[:space:]]*0000000000000400$" <<<"$status" || fail "bounding set: $(grep CapBnd <<<"$status")"
[ "$(chroot "$r" stat -c %U "/proc/$pid")" = "$user" ] || fail "the launcher does not run as $user"

for p in "${tls_ports[@]}"; do
  openssl s_client -connect "127.0.0.1:$p" -brief </dev/null >"$work/tls.log" 2>&1 ||
    fail "no TLS handshake on port $p (the key unread?): $(cat "$work/tls.log")"
done
for file in "$log" "$database"; do
  file=${file#"$r"}
  [ "$(chroot "$r" stat -c %U "$file")" = "$user" ] || fail "$file is not owned by $user"
  # UMask=0027
  [ $((0$(chroot "$r" stat -c %a "$file") & 07)) = 0 ] || fail "$file is readable by others"
done

stop_server
trap - EXIT
[ "$failures" = 0 ] || cat "$work/launcher.out"
grep -q "Read-only file system\|Permission denied" "$work/launcher.out" &&
  fail "the server was refused a file: $(grep 'Read-only file system\|Permission denied' "$work/launcher.out")"
[ "$failures" = 0 ] || exit 1
echo "sandbox: the server bound ports ${plain_ports[*]} ${tls_ports[*]}, served TLS and wrote its" \
  "database and logs under the unit's restrictions"
INNER
mkdir -p "$work/ovl"
cp "$(dirname "$0")/install_test_lib.sh" "$work/"
if ! unshare --mount --net --propagation private --fork \
  bash "$work/sandbox.sh" "$work" "$unit" "$start_wait_sec"; then
  fail "in the sandbox"
fi
echo "not emulated (kernel filters only systemd sets up): SystemCallFilter, SystemCallArchitectures," \
  "MemoryDenyWriteExecute, LockPersonality, RestrictAddressFamilies, RestrictNamespaces," \
  "RestrictRealtime, RestrictSUIDSGID, ProtectKernelModules, ProtectKernelLogs, ProtectClock," \
  "ProtectHostname, PrivateMounts, RemoveIPC"

if [ "$failures" != 0 ]; then
  echo "$failures check(s) failed"
  exit 1
fi
echo "unit_hardening_test: passed"
