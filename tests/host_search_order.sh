#!/usr/bin/env bash
# kelvorra-host with no module named finds the installed modules where Linux hosts look, in their
# order, for a table of homes and CLAP_PATH values; with none installed it names the folders it
# searched. Only a home and folders of the test's own are used: a case that expects no module in a
# system folder is skipped when this machine has Kelvorra installed there.
#   host_search_order.sh KELVORRA_HOST BUILT_VST3_BUNDLE BUILT_CLAP WORKDIR
set -uo pipefail
host=$1 vst3=$2 clap=$3 work=$4
rm -rf "$work"
mkdir -p "$work"
failures=0
system_vst3=0 system_clap=0
for d in /usr/lib/vst3 /usr/local/lib/vst3; do [[ -e $d/Kelvorra.vst3 ]] && system_vst3=1; done
[[ -e /usr/lib/clap/Kelvorra.clap ]] && system_clap=1

# A folder holding the built module under its installed name.
with_vst3() { mkdir -p "$1" && ln -sfn "$vst3" "$1/Kelvorra.vst3"; }
with_clap() { mkdir -p "$1" && ln -sfn "$clap" "$1/Kelvorra.clap"; }

# check CASE HOME_HOLDS CLAP_PATH EXPECT_VST3 EXPECT_CLAP
#   HOME_HOLDS: vst3, clap, both, none, or unset (no HOME at all); CLAP_PATH "-" leaves it unset;
#   EXPECT_*: the module info must name, or "none"; @H is the case's home, @W its folder, which
#   holds "empty/" (no module) and "clap/" (the CLAP module).
check() {
  local name=$1 holds=$2 clap_path=$3 want_vst3=$4 want_clap=$5
  local w="$work/$name" h="$work/$name/home"
  mkdir -p "$w/empty" "$h"
  with_clap "$w/clap"
  case $holds in vst3 | both) with_vst3 "$h/.vst3" ;; esac
  case $holds in clap | both) with_clap "$h/.clap" ;; esac
  want_vst3=${want_vst3//@H/$h} want_vst3=${want_vst3//@W/$w}
  want_clap=${want_clap//@H/$h} want_clap=${want_clap//@W/$w}
  clap_path=${clap_path//@W/$w}
  if [[ ($want_vst3 == none && $system_vst3 == 1) || ($want_clap == none && $system_clap == 1) ]]; then
    echo "skipped: $name (Kelvorra is installed in a system folder of this machine)"
    return
  fi
  local env=(env -u CLAP_PATH)
  [[ $holds == unset ]] && env+=(-u HOME) || env+=(HOME="$h")
  [[ $clap_path != - ]] && env+=(CLAP_PATH="$clap_path")
  local out rc
  out=$(cd "$w" && "${env[@]}" "$host" info 2>&1)
  rc=$?
  local problems=()
  if [[ $want_vst3 == none && $want_clap == none ]]; then
    ((rc == 1)) || problems+=("exit status $rc, expected 1")
    # The folders searched, this case's home among them, and no path made from a missing home.
    local vst3_folders="/usr/lib/vst3, /usr/local/lib/vst3" clap_folders="/usr/lib/clap"
    [[ $holds != unset ]] && vst3_folders="$h/.vst3, $vst3_folders" clap_folders="$h/.clap, $clap_folders"
    [[ $out == *"no Kelvorra module found where hosts look for one (VST3: $vst3_folders; CLAP: "*"$clap_folders)"* ]] ||
      problems+=("the message does not name the folders searched")
  else
    ((rc == 0)) || problems+=("exit status $rc, expected 0")
    for f in VST3 CLAP; do
      local want=$want_vst3
      [[ $f == CLAP ]] && want=$want_clap
      local got
      got=$(sed -n "s/^$f module //p" <<<"$out")
      [[ $want == none ]] && want=""
      [[ $got == "$want" ]] || problems+=("$f module '${got}', expected '${want}'")
    done
  fi
  [[ $out == *"/.vst3/"* || $out == *"/.clap/"* ]] && [[ $holds == unset ]] && problems+=("a user folder without a home")
  if ((${#problems[@]})); then
    failures=$((failures + 1))
    echo "FAILED: $name"
    printf '  %s\n' "${problems[@]}"
    echo "$out" | sed 's/^/  | /'
  else
    echo "ok: $name"
  fi
}

#     case             home   CLAP_PATH            VST3 found               CLAP found
check home_both        both   -                    @H/.vst3/Kelvorra.vst3   @H/.clap/Kelvorra.clap
check clap_path_first  both   "@W/empty::@W/clap"  @H/.vst3/Kelvorra.vst3   @W/clap/Kelvorra.clap
check clap_path_empty  both   "@W/empty"           @H/.vst3/Kelvorra.vst3   @H/.clap/Kelvorra.clap
check vst3_only        vst3   -                    @H/.vst3/Kelvorra.vst3   none
check no_home          unset  "@W/clap"            none                     @W/clap/Kelvorra.clap
check nothing          none   -                    none                     none
check nothing_no_home  unset  -                    none                     none
((failures == 0))
