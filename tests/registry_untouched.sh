#!/usr/bin/env bash
# A user's session beside the tools, in miniature: registry_holder keeps instances live in the
# registry the tools would call the machine's, then kelvorra-stage and kelvorra-host run the way
# tests and the demo run them, and the holder must find its instances untouched. Then the same with
# kelvorra-host --shared, which joins that registry on purpose: its Capture all must reach the
# holder, and the holder must say so (the check is not blind), while the host still lists only its
# own instances' rows.
#
# As root, where a private /dev/shm can be mounted, this runs in a mount namespace of its own and
# the registry is the real name "ra_kelvorra" (with KELVORRA_REGISTRY unset); elsewhere the
# registry is a name of this run's own, given to the tools in KELVORRA_REGISTRY as the machine's.
#
# usage: registry_untouched.sh HOLDER KELVORRA_HOST KELVORRA_STAGE CLAP_MODULE WORK_DIR
set -uo pipefail
holder=$1 host=$2 stage=$3 clap=$4 work=$5

if [[ -z ${KELVORRA_UNTOUCHED_INSIDE:-} && $(id -u) == 0 && -z ${KELVORRA_UNTOUCHED_NO_NAMESPACE:-} ]] &&
  unshare --mount true 2>/dev/null; then
  exec env KELVORRA_UNTOUCHED_INSIDE=1 unshare --mount \
    bash -c 'mount -t tmpfs -o mode=1777 tmpfs /dev/shm && exec bash "$0" "$@"' "$0" "$@"
fi
if [[ -n ${KELVORRA_UNTOUCHED_INSIDE:-} ]]; then
  registry=ra_kelvorra
  unset KELVORRA_REGISTRY
  echo "in a mount namespace with a private /dev/shm: the registry is \"$registry\""
else
  registry=kelvorra_untouched_$$
  export KELVORRA_REGISTRY=$registry
  echo "the registry is \"$registry\" (KELVORRA_REGISTRY)"
fi

rm -rf "$work"
mkdir -p "$work"
cd "$work" || exit 1
failed=0
fail() {
  echo "FAILED: $*"
  failed=1
}

pid=
start_holder() { # start_holder NAME
  rm -f "$work/ready"
  "$holder" --registry "$registry" --instances 4 --ready "$work/ready" >"$work/$1.out" 2>"$work/$1.err" &
  pid=$!
  for _ in $(seq 300); do
    [[ -e $work/ready ]] && return 0
    kill -0 "$pid" 2>/dev/null || break
    sleep 0.1
  done
  cat "$work/$1.err"
  fail "the holder did not start"
  exit 1
}
stop_holder() { # stop_holder NAME; returns the holder's exit status
  kill -TERM "$pid"
  wait "$pid"
  local rc=$?
  cat "$work/$1.out" "$work/$1.err"
  return $rc
}
run() { # run what... : the command's output kept in $work/last
  "$@" >"$work/last" 2>&1
  local rc=$?
  cat "$work/last"
  return $rc
}

# 1. The tools as tests and the demo run them: the holder stays untouched.
start_holder quiet
run "$stage" || fail "kelvorra-stage"
run "$host" run --clap "$clap" || fail "kelvorra-host run"
run "$host" info --clap "$clap" >/dev/null || fail "kelvorra-host info"
stop_holder quiet || fail "the tools reached the instances in $registry"

# 2. kelvorra-host --shared joins the registry: Capture all reaches the holder, which says so; the
# host's table still lists only its own two instances (the holder's rows are told apart by owner).
start_holder shared
run "$host" run --shared --clap "$clap" || fail "kelvorra-host run --shared"
grep -q "Capture all pressed through the machine's instance registry" "$work/last" ||
  fail "--shared did not say it joined the machine's registry"
[[ $(grep -c "^demo: .* CLAP  *Instance [0-9]" "$work/last") == 2 ]] || fail "the host did not list its two rows"
grep -q "holder" "$work/last" && fail "the host listed the holder's rows as its own"
if stop_holder shared; then
  fail "the holder did not notice Capture all from kelvorra-host --shared"
elif ! grep -q "header: captureAllGen" "$work/shared.err"; then
  fail "the holder failed for another reason than Capture all"
fi

[[ -z ${KELVORRA_UNTOUCHED_INSIDE:-} ]] && rm -f "/dev/shm/$registry"
((failed)) && exit 1
echo "untouched by the tools; reached by --shared, as it should be"
