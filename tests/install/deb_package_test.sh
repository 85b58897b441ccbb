#!/usr/bin/env bash
# Builds the Debian package exactly as docs/install.md says, in a build tree of its
# own of this source, and checks it: file name, control data, contents, lintian (when installed),
# and, where this machine lets a test make a throwaway root (an overlay of / in a private mount
# namespace), the maintainer scripts through dpkg -i, an upgrade, remove and purge, plus
# systemd-analyze verify of the installed unit. Exit 0 passed, 1 failed, 77 skipped.
#
# The recipe's tree (RECIPE_DIR) is kept between runs, so that a run after the first rebuilds only
# what changed; it is configured without tests and benchmarks, so it builds the product alone.
# Runs sharing the tree take turns (a lock file in it).
#
# usage: deb_package_test.sh SOURCE_DIR RECIPE_DIR VERSION
set -euo pipefail
source_dir=$1
recipe_dir=$2
version=$3
arch=$(dpkg --print-architecture)
deb_name=calmnest_${version}_${arch}.deb

# The recipe of docs/install.md, word for word, for a tree named build.
recipe=(
  "cmake -S . -B build -DCMAKE_BUILD_TYPE=Release -DCALMNEST_BUILD_TESTS=OFF -DCALMNEST_BENCH=OFF && cmake --build build -j2"
  "cd build && cpack -G DEB"
)

work=$(mktemp -d /tmp/calmnest-deb-XXXXXX)
trap 'rm -rf "$work"' EXIT
# shellcheck source=tests/install/install_test_lib.sh
source "$(dirname "$0")/install_test_lib.sh"
expect_contains() {  # TEXT FRAGMENT WHAT
  grep -qF -- "$2" <<<"$1" || fail "$3: '$2' missing"
}
expect_lacks() {  # TEXT FRAGMENT WHAT
  if grep -qF -- "$2" <<<"$1"; then fail "$3: '$2' present"; fi
}

for tool in cmake cpack dpkg-deb dpkg-shlibdeps; do
  if ! command -v "$tool" >/dev/null; then
    echo "SKIP: $tool is missing (scripts/setup.sh installs dpkg-dev)"
    exit 77
  fi
done

for line in "${recipe[@]}"; do
  grep -qxF -- "    $line" "$source_dir/docs/install.md" ||
    fail "docs/install.md: the package recipe no longer reads '$line'"
done

mkdir -p "$recipe_dir"
exec 9>"$recipe_dir/package.lock"
flock 9
echo "[${SECONDS}s] the recipe of docs/install.md in $recipe_dir"
# Every "build" word of the recipe names the tree; nothing else in it is touched.
(
  cd "$source_dir"
  for line in "${recipe[@]}"; do
    eval "$(sed -E "s# build( |\$)# $recipe_dir\1#g" <<<"$line")"
  done
) >"$work/recipe.log" 2>&1 || {
  tail -n 50 "$work/recipe.log"
  echo "FAIL: the package recipe of docs/install.md"
  exit 1
}
deb=$recipe_dir/packages/$deb_name
if [ ! -f "$deb" ]; then
  ls -l "$recipe_dir/packages" || true
  echo "FAIL: $deb_name was not made"
  exit 1
fi
if grep -q 'dpkg-shlibdeps: warning' "$work/recipe.log"; then
  grep 'dpkg-shlibdeps' "$work/recipe.log"
  fail "dpkg-shlibdeps warned"
fi
build=$recipe_dir

echo "[${SECONDS}s] package checks"
info=$(dpkg-deb --info "$deb")
expect_contains "$info" "Package: calmnest" "control"
expect_contains "$info" "Version: $version" "control"
expect_contains "$info" "Architecture: $arch" "control"
depends=$(dpkg-deb --field "$deb" Depends)
# From shlibdeps: the libraries the programs and plug-ins link; from the package: what the
# maintainer scripts call.
for dependency in libc6 libstdc++6 libssl3 libsqlite3-0 libspdlog1 libfmt9 \
  libboost-filesystem1.74.0 libboost-thread1.74.0 adduser openssl init-system-helpers; do
  expect_contains "$depends" "$dependency" "Depends"
done
for script in postinst prerm postrm; do
  expect_contains "$info" " $script" "control scripts"
done

# The sixth column is the path; a link adds "-> target" after it.
contents=$(dpkg-deb --contents "$deb" | awk '{print $6}')
for file in ./usr/bin/launcher ./usr/bin/calmnest-device ./usr/bin/calmnest-client \
  ./usr/bin/calmnest-edge ./usr/lib/calmnest/libcore.so.0 ./usr/lib/calmnest/liblogger.so.0 \
  ./usr/lib/calmnest/connection_hub.so ./usr/lib/calmnest/device_relay.so \
  ./usr/lib/calmnest/calmnest_protocol_handler.so ./usr/lib/calmnest/client_adapter.so \
  ./usr/lib/calmnest/modbus_bridge.so ./usr/lib/calmnest/network.so \
  ./usr/lib/calmnest/data_store.so ./usr/lib/calmnest/sqlite.so \
  ./usr/lib/calmnest/console_view.so ./usr/lib/calmnest/self_check.so \
  ./usr/share/calmnest/create_db.sql ./usr/share/calmnest/settings.ini \
  ./usr/share/calmnest/web/index.html ./usr/share/calmnest/web/status.js \
  ./usr/share/calmnest/web/status.css ./usr/share/calmnest/web/favicon.svg \
  ./usr/lib/systemd/system/calmnest.service ./usr/share/doc/calmnest/copyright \
  ./usr/share/doc/calmnest/changelog.gz ./usr/share/lintian/overrides/calmnest; do
  grep -qxF -- "$file" <<<"$contents" || fail "contents: $file missing"
done
for plugin in "$build"/modules/*.so; do
  file=./usr/lib/calmnest/$(basename "$plugin")
  grep -qxF -- "$file" <<<"$contents" || fail "contents: plug-in $file missing"
done
shopt -s nullglob
for plugin in "$build"/test_modules/*.so; do
  expect_lacks "$contents" "/$(basename "$plugin")" "contents: test plug-in"
done
expect_lacks "$contents" "./usr/lib/calmnest/libcore.so -" "contents"
expect_lacks "$contents" "./usr/include" "contents"
expect_lacks "$contents" "./etc/" "contents (the settings are made by postinst)"
expect_lacks "$contents" "./var/" "contents (the data directories are made by postinst)"

# The unit starts the packaged launcher, whatever prefix the recipe's tree was configured with.
packaged() {
  dpkg-deb --fsys-tarfile "$deb" | tar -xO "$1"
}
exec_start=$(packaged ./usr/lib/systemd/system/calmnest.service | grep '^ExecStart=')
expect_contains "$exec_start" "ExecStart=/usr/bin/launcher " "unit"
expect_contains "$exec_start" " --modules /usr/lib/calmnest" "unit"
packaged ./usr/share/doc/calmnest/changelog.gz | gzip -dc | head -n 1 | grep -qF "calmnest ($version)" ||
  fail "changelog: the latest entry is not version $version"

if command -v lintian >/dev/null; then
  echo "[${SECONDS}s] lintian"
  # Errors and warnings fail; the info tags left are the ones docs/install.md names.
  if ! lintian --fail-on error,warning --info "$deb" >"$work/lintian.log" 2>&1; then
    cat "$work/lintian.log"
    fail "lintian"
  else
    sed 's/^/lintian: /' "$work/lintian.log"
  fi
else
  echo "SKIP (in part): lintian is missing (scripts/setup.sh installs it)"
fi

# --- maintainer scripts in a throwaway root -------------------------------------------------------
throwaway_root() {
  [ "$(id -u)" = 0 ] || return 1
  command -v unshare >/dev/null || return 1
  unshare --mount --fork sh -c "mount -t tmpfs tmpfs '$work/probe' 2>/dev/null" 2>/dev/null
}
mkdir -p "$work/probe"
if ! throwaway_root; then
  echo "SKIP (in part): no throwaway root here (needs root and mount namespaces); dpkg -i not tried"
  [ "$failures" = 0 ] || exit 1
  exit 0
fi

# Runs in the private mount namespace: / overlaid with a tmpfs, so dpkg, adduser and the
# maintainer scripts change nothing of this machine.
cat >"$work/in_root.sh" <<'INNER'
set -euo pipefail
work=$1
deb=$2
# shellcheck source=tests/install/install_test_lib.sh
source "$work/install_test_lib.sh"
r=$(throwaway_overlay_root "$work/ovl")
cp "$deb" "$r/tmp/calmnest.deb"
in_root() { chroot "$r" "$@"; }

if in_root dpkg -s calmnest >/dev/null 2>&1; then
  echo "SKIP (in part): calmnest is installed on this machine; dpkg -i not tried"
  exit 0
fi

# First installation: the package's own key tool makes the first REST API key, shown once, and the
# keys file holds its digest only, readable by the service alone.
in_root dpkg -i /tmp/calmnest.deb >"$work/install1.log" 2>&1 || { cat "$work/install1.log"; fail "dpkg -i"; exit 1; }
grep -q "first REST API key" "$work/install1.log" || { cat "$work/install1.log"; fail "no first API key shown"; }
first_key=$(grep -A1 "first REST API key" "$work/install1.log" | tail -n 1 | tr -d '[:space:]')
[ -n "$first_key" ] || fail "the first API key is empty"
[ "$(in_root stat -c %U:%a /var/lib/calmnest/api_keys)" = calmnest:600 ] || fail "keys file mode"
grep -q -- "$first_key" "$r/var/lib/calmnest/api_keys" && fail "the keys file holds the key itself"
grep -q "^admin write [0-9a-f]\{64\}$" "$r/var/lib/calmnest/api_keys" || fail "keys file: $(cat "$r/var/lib/calmnest/api_keys")"
passwd=$(in_root getent passwd calmnest) || fail "no calmnest user"
case "$passwd" in
  *:/var/lib/calmnest:/usr/sbin/nologin) ;;
  *) fail "calmnest user: $passwd" ;;
esac
[ "$(in_root stat -c %U:%G:%a /var/lib/calmnest)" = calmnest:calmnest:750 ] || fail "owner of /var/lib/calmnest"
for dir in database logs; do
  [ "$(in_root stat -c %U /var/lib/calmnest/$dir)" = calmnest ] || fail "owner of /var/lib/calmnest/$dir"
done
[ "$(in_root readlink /var/lib/calmnest/settings.ini)" = /etc/calmnest/settings.ini ] || fail "settings link"
[ "$(in_root readlink /var/lib/calmnest/database/create_db.sql)" = /usr/share/calmnest/create_db.sql ] || fail "script link"
[ "$(in_root readlink /var/lib/calmnest/web)" = /usr/share/calmnest/web ] || fail "status page link"
[ "$(in_root stat -c %U:%G:%a /etc/calmnest/settings.ini)" = root:calmnest:640 ] || fail "settings mode"
[ "$(in_root stat -c %U:%G:%a /etc/calmnest/tls/server.key)" = root:calmnest:640 ] || fail "key mode"
in_root openssl x509 -in /etc/calmnest/tls/server.crt -noout >/dev/null || fail "no certificate"
in_root runuser -u calmnest -- test -r /etc/calmnest/tls/server.key || fail "the service cannot read its key"
[ -L "$r/etc/systemd/system/multi-user.target.wants/calmnest.service" ] || fail "unit not enabled"
# The installed programs run from their own files: stripped, with their libraries by RPATH.
[ "$(in_root runuser -u calmnest -- /usr/bin/launcher --version)" = "calmnest $(dpkg-deb --field "$deb" Version)" ] || fail "launcher --version"
in_root /usr/bin/calmnest-client --help >/dev/null || fail "calmnest-client --help"

if command -v systemd-analyze >/dev/null && [ -d /usr/lib/systemd ]; then
  if ! in_root systemd-analyze verify /usr/lib/systemd/system/calmnest.service >"$work/verify.log" 2>&1; then
    cat "$work/verify.log"
    fail "systemd-analyze verify"
  elif [ -s "$work/verify.log" ]; then
    cat "$work/verify.log"
    fail "systemd-analyze verify warned"
  else
    echo "throwaway root: systemd-analyze verify accepts the unit"
  fi
else
  echo "SKIP (in part): systemd is absent; the unit is not verified"
fi

# An upgrade (the same package again) keeps the certificate, edited settings and the keys file, and
# makes no second key.
crt_before=$(sha256sum <"$r/etc/calmnest/tls/server.crt")
keys_before=$(sha256sum <"$r/var/lib/calmnest/api_keys")
echo "; edited" >>"$r/etc/calmnest/settings.ini"
in_root dpkg -i /tmp/calmnest.deb >"$work/install2.log" 2>&1 || { cat "$work/install2.log"; fail "dpkg -i again"; }
[ "$(sha256sum <"$r/etc/calmnest/tls/server.crt")" = "$crt_before" ] || fail "the certificate was replaced"
grep -q "; edited" "$r/etc/calmnest/settings.ini" || fail "edited settings were replaced"
[ "$(sha256sum <"$r/var/lib/calmnest/api_keys")" = "$keys_before" ] || fail "the keys file was changed"
grep -q "first REST API key" "$work/install2.log" && fail "an upgrade made another key"

# Remove keeps user, settings and data; purge takes them away.
echo "data" >"$r/var/lib/calmnest/database/app_db.db"
in_root dpkg -r calmnest >"$work/remove.log" 2>&1 || { cat "$work/remove.log"; fail "dpkg -r"; }
[ ! -e "$r/usr/bin/launcher" ] || fail "launcher left after remove"
in_root getent passwd calmnest >/dev/null || fail "remove deleted the user"
[ -f "$r/var/lib/calmnest/database/app_db.db" ] || fail "remove deleted the data"
[ -f "$r/etc/calmnest/settings.ini" ] || fail "remove deleted the settings"
in_root dpkg -P calmnest >"$work/purge.log" 2>&1 || { cat "$work/purge.log"; fail "dpkg -P"; }
in_root getent passwd calmnest >/dev/null && fail "purge left the user"
in_root getent group calmnest >/dev/null && fail "purge left the group"
[ ! -e "$r/var/lib/calmnest" ] || fail "purge left /var/lib/calmnest"
[ ! -e "$r/etc/calmnest" ] || fail "purge left /etc/calmnest"
[ ! -e "$r/etc/systemd/system/multi-user.target.wants/calmnest.service" ] || fail "purge left the unit enabled"
[ "$failures" = 0 ] && echo "throwaway root: install, upgrade, remove and purge checked"
exit "$([ "$failures" = 0 ] && echo 0 || echo 1)"
INNER
mkdir -p "$work/ovl"
cp "$(dirname "$0")/install_test_lib.sh" "$work/"
echo "[${SECONDS}s] throwaway root"
if ! unshare --mount --propagation private --fork bash "$work/in_root.sh" "$work" "$deb"; then
  fail "in the throwaway root"
fi

if [ "$failures" != 0 ]; then
  echo "$failures check(s) failed"
  exit 1
fi
echo "deb_package_test: passed ($deb_name)"
