#!/usr/bin/env bash
# Installs the Debian packages that the build, the tests and the benchmarks
# use; with --test also those that only the tests need (the Slurm cluster of
# scripts/cluster: `make test` asks for them, `make build` and `make run`
# never). Checks with dpkg-query first and does nothing when all are present.
# Where it cannot install (no Debian, no root or sudo, apt fails) it says what
# is missing and returns success: the build itself then shows whether it can
# do without. `make ... SKIP_BOOTSTRAP=1` skips this step.
set -uo pipefail

PACKAGES=(
  g++ make cmake ninja-build pkg-config git
  libsodium-dev libssl-dev
  libgtest-dev libgmock-dev libbenchmark-dev
  python3 python3-cryptography tshark
  chromium chromium-driver python3-selenium
)
# Their install scripts may start the distribution's own munged and Slurm
# daemons; the test cluster never meets those (docs/CLUSTER.md).
TEST_PACKAGES=(slurmctld slurmd slurm-client munge iproute2 util-linux vde2)

case "${1:-}" in
  --test) PACKAGES+=("${TEST_PACKAGES[@]}") ;;
  "") ;;
  *) echo "usage: $0 [--test]" >&2; exit 2 ;;
esac

note() { echo "bootstrap: $*" >&2; }

if ! command -v dpkg-query >/dev/null 2>&1; then
  note "not a Debian system; make sure these (or their equivalents) are installed: ${PACKAGES[*]}"
  note "SKIP_BOOTSTRAP=1 skips this step"
  exit 0
fi

missing=()
for p in "${PACKAGES[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$p")
  fi
done
[ ${#missing[@]} -eq 0 ] && exit 0

if [ "$(id -u)" -eq 0 ]; then
  SUDO=()
elif command -v sudo >/dev/null 2>&1 && { sudo -n true 2>/dev/null || [ -t 0 ]; }; then
  SUDO=(sudo)
else
  note "missing: ${missing[*]}"
  note "installing them needs root or sudo; trying the build as it is (SKIP_BOOTSTRAP=1 skips this step)"
  exit 0
fi

note "installing ${missing[*]}"
export DEBIAN_FRONTEND=noninteractive
if ! "${SUDO[@]}" apt-get update -q || ! "${SUDO[@]}" apt-get install -y -q --no-install-recommends "${missing[@]}"; then
  note "could not install: ${missing[*]}; trying the build as it is (SKIP_BOOTSTRAP=1 skips this step)"
fi
exit 0
