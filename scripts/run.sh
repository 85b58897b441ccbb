#!/usr/bin/env bash
# Builds the server and starts it in a ready working directory (run/ at the top of the tree):
# settings.ini with unprivileged ports, modules/ pointing at the built plug-ins, a self-signed TLS
# certificate. Stop it with Ctrl+C.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
bash "$root/scripts/setup.sh"
build=${BUILD_DIR:-$root/build}
cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCALMNEST_BUILD_TESTS=OFF >/dev/null
cmake --build "$build" -j "$(nproc)"

# The working directory holds the database (device password digests), the logs and settings.ini
# (perhaps broker passwords): what is made from here on, by this script and by the server it
# starts, is closed to other users.
umask 027
work=${RUN_DIR:-$root/run}
mkdir -p "$work"
[ -f "$work/settings.ini" ] || cp "$root/scripts/settings.ini" "$work/settings.ini"
ln -sfn "$build/modules" "$work/modules"
# The status page's files, which the build copies into web/ of the build tree.
ln -sfn "$build/web" "$work/web"
# The database file lives next to its creation script, so database/ is a real directory.
mkdir -p "$work/database"
cp "$root/database/create_db.sql" "$work/database/create_db.sql"
if [ ! -f "$work/tls/server.crt" ]; then
  mkdir -p "$work/tls"
  # The names clients on this machine dial, so that --ca run/tls/server.crt verifies it.
  openssl req -x509 -newkey rsa:2048 -nodes -days 825 -subj "/CN=calmnest" \
    -addext "subjectAltName=DNS:localhost,IP:127.0.0.1,IP:::1" \
    -keyout "$work/tls/server.key" -out "$work/tls/server.crt" 2>/dev/null
  chmod 600 "$work/tls/server.key"
fi
# One key that may write, made on the first run only: the file keeps its digest, so the key itself
# is shown this once.
if [ ! -f "$work/api_keys" ]; then
  key=$(cd "$work" && "$build/bin/calmnest-apikey" create admin write)
  port=$(sed -n '/^\[RestApi\]/,/^\[/s/^PORT *= *\([0-9]*\).*/\1/p' "$work/settings.ini")
  port=${port:-8480}
  cat <<EOT
REST API key "admin" (may write), shown only now; keep it:
    $key
Try:
    curl -H "Authorization: Bearer $key" http://127.0.0.1:$port/api/v1/devices
Status page (asks for the key): http://127.0.0.1:$port/
More keys: (cd run && ../build/bin/calmnest-apikey create NAME read|write); list, revoke NAME.
EOT
  # The dashboard clears the screen once the server runs; let the key be copied first.
  if [ -t 0 ]; then read -r -p "Press Enter to start the server. " _; fi
fi
cd "$work"
exec "$build/bin/launcher"
