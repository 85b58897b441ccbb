#!/usr/bin/env bash
# Checks the example alert rules with promtool: the syntax of every rule, then the unit tests of
# calmnest_alerts_test.yml (series in, alerts out). Exit 0 passed, 1 failed, 77 skipped (no
# promtool; scripts/setup.sh installs it with the prometheus package, whose service need not run).
#
# usage: check_alert_rules.sh SOURCE_DIR
set -euo pipefail
source_dir=$1
if ! command -v promtool >/dev/null; then
  echo "SKIP: promtool is missing (scripts/setup.sh installs prometheus)"
  exit 77
fi
promtool check rules "$source_dir/docs/examples/calmnest-alerts.yml"
# promtool finds the rule files relative to the test file.
work=$(mktemp -d /tmp/calmnest-alerts-XXXXXX)
trap 'rm -rf "$work"' EXIT
cp "$source_dir/docs/examples/calmnest-alerts.yml" "$source_dir/tests/docs/calmnest_alerts_test.yml" "$work/"
cd "$work"
promtool test rules calmnest_alerts_test.yml
