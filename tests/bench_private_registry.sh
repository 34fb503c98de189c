#!/usr/bin/env bash
# The benchmarks stay off the user's session: run briefly, kelvorra_bench_process and
# kelvorra_bench_registry must leave no registry segment behind and never make the machine's.
#
# As root, where a private /dev/shm can be mounted, the check runs in a mount namespace of its own
# and the machine's registry is the real name "ra_kelvorra" (KELVORRA_REGISTRY unset); elsewhere
# the machine's registry is a name of this run's own, given in KELVORRA_REGISTRY.
#
# usage: bench_private_registry.sh BENCH_PROCESS BENCH_REGISTRY
set -uo pipefail
process=$1 registry=$2

if [[ -z ${KELVORRA_BENCH_INSIDE:-} && $(id -u) == 0 ]] && unshare --mount true 2>/dev/null; then
  exec env KELVORRA_BENCH_INSIDE=1 unshare --mount \
    bash -c 'mount -t tmpfs -o mode=1777 tmpfs /dev/shm && exec bash "$0" "$@"' "$0" "$@"
fi
if [[ -n ${KELVORRA_BENCH_INSIDE:-} ]]; then
  machine=ra_kelvorra
  unset KELVORRA_REGISTRY
else
  machine=kelvorra_bench_machine_$$
  export KELVORRA_REGISTRY=$machine
fi
listing() { ls -1 /dev/shm | grep -E "^(${machine}|kelvorra_bench_)" | sort; }
before=$(listing)

status=0
"$process" --benchmark_filter='BM_Settled/64$' --benchmark_min_time=0.001 >/dev/null || status=1
"$registry" --benchmark_filter='BM_IdleTick' --benchmark_min_time=0.001 >/dev/null || status=1
after=$(listing)
if [[ $status != 0 ]]; then
  echo "a benchmark failed to run"
  exit 1
fi
if [[ "$before" != "$after" ]]; then
  echo "the benchmarks left registry segments behind or made the machine's:"
  diff <(echo "$before") <(echo "$after")
  exit 1
fi
if [[ -e /dev/shm/$machine ]]; then
  echo "the machine's registry \"$machine\" exists"
  exit 1
fi
echo "no registry segment left behind; \"$machine\" untouched"
