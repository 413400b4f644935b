#!/usr/bin/env bash
# The tool set's main job on a throw-away installation, on a fresh Debian 12
# machine as well as on a developer's (as root): installs what is missing
# (as scripts/test.sh does), builds kexointegrity and the demo driver, and
# runs the driver, which builds a sandbox installation (MariaDB journal,
# ZooKeeper with TLS, s3rver with a bucket of a few thousand objects, some
# of them unknown to the journal, a policy service), runs
# kexointegrity --find-orphan-objects-in-cloud with a progress line, shows
# the report and a summary, and stops everything it started.
#
# Environment: KEXO_BUILD_DIR, KEXO_BUILD_TYPE, KEXO_JOBS as for
# scripts/test.sh. Arguments go to the driver: -objects N (3000),
# -unknown N (250), -concurrency N (8).
set -euo pipefail

root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
build="${KEXO_BUILD_DIR:-$root/build}"
build_type="${KEXO_BUILD_TYPE:-RelWithDebInfo}"
jobs="${KEXO_JOBS:-$(nproc)}"

if [[ "$(id -u)" != 0 ]]; then
  echo "scripts/demo.sh runs as root (it installs packages and uses private namespaces)" >&2
  exit 1
fi

echo "==> packages and emulators"
KEXO_SETUP_ONLY=1 bash "$root/scripts/test.sh"

echo "==> building kexointegrity and the demo driver"
cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE="$build_type" >/dev/null
cmake --build "$build" -j"$jobs" --target kexointegrity kexo-demo

# Everything the driver starts lives in its session (the servers in
# process groups of their own within it) and under a temporary directory of
# this run; both are cleared on the way out.
run_dir="$(mktemp -d "${TMPDIR:-/tmp}/kexo-demo-XXXXXX")"
driver_pid=""
# The processes of the driver's session, by id.
session_pids() { pgrep -s "$1" 2>/dev/null || true; }
# shellcheck disable=SC2317  # invoked by the EXIT trap
cleanup() {
  local rc=$? pids
  if [[ -n "$driver_pid" ]]; then
    echo "demo: interrupted; stopping everything it started" >&2
    kill -TERM "$driver_pid" 2>/dev/null || true
    wait "$driver_pid" 2>/dev/null || true
    pids="$(session_pids "$driver_pid")"
    # shellcheck disable=SC2086  # one id per word
    [[ -z "$pids" ]] || kill -KILL $pids 2>/dev/null || true
  fi
  rm -rf "$run_dir"
  exit "$rc"
}
trap cleanup EXIT
trap 'exit 130' INT
trap 'exit 143' TERM HUP

mkdir "$run_dir/tmp"
# A session of its own, so that nothing it started can be missed.
TMPDIR="$run_dir/tmp" setsid "$build/testsupport/demo/kexo-demo" "$@" &
driver_pid=$!
set +e
wait "$driver_pid"
status=$?
set -e
left="$(session_pids "$driver_pid")"
if [[ -n "$left" ]]; then
  echo "demo: processes left behind (now stopped): ${left//$'\n'/ }" >&2
  # shellcheck disable=SC2086  # one id per word
  kill -KILL $left 2>/dev/null || true
  status=1
fi
driver_pid=""
exit "$status"
