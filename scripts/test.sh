#!/usr/bin/env bash
# Builds the tool set and runs every test, on a fresh Debian 12 machine as
# well as on a developer's: installs what is missing (as root), fetches the
# pinned node emulators, builds, starts one MariaDB and one ZooKeeper that
# all test processes share, runs ctest, and stops the servers again.
#
# Environment: KEXO_BUILD_DIR (default: build/ in the repository),
# KEXO_BUILD_TYPE (default: RelWithDebInfo), KEXO_JOBS (default: nproc).
# Extra arguments are passed to ctest (e.g. -R platform_).
set -euo pipefail

root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
build="${KEXO_BUILD_DIR:-$root/build}"
build_type="${KEXO_BUILD_TYPE:-RelWithDebInfo}"
jobs="${KEXO_JOBS:-$(nproc)}"

phase_start=0
phase() {
  echo "==> $(date +%H:%M:%S) $*"
  phase_start=$SECONDS
}
phase_done() {
  echo "<== $(date +%H:%M:%S) $* ($((SECONDS - phase_start)) s)"
}

# ---- packages
phase "packages: checking"
packages=(
  build-essential cmake pkg-config libgtest-dev libgmock-dev
  libssl-dev libcurl4-openssl-dev unixodbc-dev odbc-mariadb tdsodbc
  librdkafka-dev libldap-dev nlohmann-json3-dev libpugixml-dev uuid-dev
  libcpp-httplib-dev libmariadb-dev mariadb-server mariadb-client zookeeper
  python3-kazoo python3-botocore openssl socat iproute2 util-linux
  slapd ldap-utils fuse3 libfuse3-dev procps curl
)
command -v java >/dev/null 2>&1 || packages+=(default-jre-headless)
# node and npm may come from a nodejs package that conflicts with Debian's
# npm package: each is installed only when its command is missing.
command -v node >/dev/null 2>&1 || packages+=(nodejs)

missing_packages() {
  local p status
  for p in "$@"; do
    status="$(dpkg-query -W -f='${db:Status-Status}' "$p" 2>/dev/null || true)"
    [[ "$status" == installed ]] || echo "$p"
  done
}
apt_install() {
  if [[ "$(id -u)" != 0 ]]; then
    echo "missing packages (install them as root): $*" >&2
    exit 1
  fi
  export DEBIAN_FRONTEND=noninteractive
  if [[ -z "${apt_updated:-}" ]]; then
    apt-get -o DPkg::Lock::Timeout=1200 update -q
    apt_updated=1
  fi
  apt-get -o DPkg::Lock::Timeout=1200 install -y -q "$@"
}

mapfile -t missing < <(missing_packages "${packages[@]}")
if ((${#missing[@]})); then
  echo "installing: ${missing[*]}"
  apt_install "${missing[@]}"
fi
command -v npm >/dev/null 2>&1 || apt_install npm
phase_done "packages: ready"

# ---- node emulators (s3rver, azurite), pinned by the lock file
npm_dir="$root/testsupport/npm"
if [[ ! -f "$npm_dir/node_modules/.package-lock.json" ||
      "$npm_dir/package-lock.json" -nt "$npm_dir/node_modules/.package-lock.json" ]]; then
  phase "npm: installing emulators"
  (cd "$npm_dir" && npm ci --no-audit --no-fund --loglevel=error)
  phase_done "npm: installed"
else
  echo "npm: emulators up to date"
fi

# ---- build
phase "build: configuring $build ($build_type)"
cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE="$build_type"
phase_done "build: configured"
phase "build: compiling with $jobs jobs"
cmake --build "$build" -j"$jobs"
phase_done "build: compiled"

# ---- shared servers
run_dir="$(mktemp -d "${TMPDIR:-/tmp}/kexo-testrun-XXXXXX")"
holder_pid=""
# shellcheck disable=SC2317  # invoked by the EXIT trap
cleanup() {
  local rc=$?
  if [[ -n "${ctest_pid:-}" ]]; then
    kill -TERM "$ctest_pid" 2>/dev/null || true
    wait "$ctest_pid" 2>/dev/null || true
  fi
  if [[ -n "$holder_pid" ]] && kill -0 "$holder_pid" 2>/dev/null; then
    echo "==> $(date +%H:%M:%S) servers: stopping"
    kill -TERM "$holder_pid" 2>/dev/null || true
    wait "$holder_pid" 2>/dev/null || true
    echo "<== $(date +%H:%M:%S) servers: stopped"
  fi
  rm -rf "$run_dir"
  exit "$rc"
}
trap cleanup EXIT
trap 'exit 130' INT
trap 'exit 143' TERM HUP

phase "servers: starting MariaDB and ZooKeeper"
mkdir "$run_dir/tmp"
# Every temporary directory of the servers and the tests lives in run_dir,
# so that nothing is left behind even when a test crashes.
export TMPDIR="$run_dir/tmp"
mkfifo "$run_dir/hold"
# The holder runs until its standard input (this script's end of the fifo)
# closes, it is signalled, or this script dies.
"$build/testsupport/kexo-testservers" "$run_dir/env" <"$run_dir/hold" >"$run_dir/servers.log" 2>&1 &
holder_pid=$!
# shellcheck disable=SC2034  # held open, never written
exec {hold_fd}>"$run_dir/hold"
for ((i = 0; ; i++)); do
  [[ -s "$run_dir/env" ]] && break
  if ! kill -0 "$holder_pid" 2>/dev/null || ((i >= 1800)); then
    cat "$run_dir/servers.log" >&2
    echo "servers: did not start" >&2
    exit 1
  fi
  sleep 0.1
done
set -a
# shellcheck source=/dev/null
. "$run_dir/env"
set +a
cat "$run_dir/servers.log"
phase_done "servers: ready"

# ---- tests
phase "tests: running ctest with $jobs jobs"
# In the background, so that a signal to this script is handled at once.
ctest --test-dir "$build" --output-on-failure -j"$jobs" "$@" &
ctest_pid=$!
set +e
wait "$ctest_pid"
status=$?
set -e
ctest_pid=""
phase_done "tests: finished with status $status"
exit "$status"
