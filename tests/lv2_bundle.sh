#!/usr/bin/env bash
# The built Kelvorra.lv2 as the LV2 tools see it: lv2_validate (which runs sord_validate over the
# bundle and the LV2 specifications) reports nothing, and with LV2_PATH naming a folder that holds
# the bundle, lv2ls finds both plug-ins and lv2info shows each with its ports and the editor's X11 UI
# in the same binary, which exports only the two entry points.
#   tests/lv2_bundle.sh BUNDLE WORKDIR
set -euo pipefail
bundle=$1
work=$2
rm -rf "$work"
mkdir -p "$work/path"
ln -s "$bundle" "$work/path/Kelvorra.lv2"
stereo=https://ravoaudio.com/lv2/kelvorra/stereo
mono=https://ravoaudio.com/lv2/kelvorra/mono
ui=https://ravoaudio.com/lv2/kelvorra/ui
status=0

# lv2_validate exits 0 on warnings: anything beyond its summary line is a finding (but for its note
# on a project file of the LV2 specifications it skips).
out=$(lv2_validate "$bundle"/*.ttl 2>&1) || status=1
echo "$out"
if grep -v -e '^Found 0 errors among' -e '^Skipping file /usr/lib/lv2/.*[.]doap[.]ttl$' <<<"$out" | grep -q .; then
  echo "lv2_bundle: lv2_validate reported something"
  status=1
fi

found=$(LV2_PATH="$work/path" lv2ls | sort)
if [[ $found != "$mono"$'\n'"$stereo" ]]; then
  echo "lv2_bundle: lv2ls found: $found"
  status=1
fi

# name, port count and the audio ports' symbols of each plug-in
check_info() {
  local uri=$1 name=$2 ports=$3 audio=$4 info
  info=$(LV2_PATH="$work/path" lv2info "$uri")
  grep -q "^[[:space:]]*Name:[[:space:]]*$name\$" <<<"$info" || { echo "lv2_bundle: $uri: no name $name"; status=1; }
  [[ $(grep -c '^[[:space:]]*Port [0-9]*:' <<<"$info") == "$ports" ]] || { echo "lv2_bundle: $uri: not $ports ports"; status=1; }
  local syms
  syms=$(sed -n 's/^[[:space:]]*Symbol:[[:space:]]*//p' <<<"$info" | tr '\n' ' ')
  [[ $syms == "trim sustained_target percussive_target peak_ceiling capture_length enabled notify $audio " ]] ||
    { echo "lv2_bundle: $uri: symbols $syms"; status=1; }
  # the UI, its class and its binary: the plug-ins' own
  local uis
  uis=$(sed -n '/^[[:space:]]*UIs:/,/^[[:space:]]*Data URIs:/p' <<<"$info")
  grep -q "^[[:space:]]*$ui\$" <<<"$uis" || { echo "lv2_bundle: $uri: no UI $ui"; status=1; }
  grep -q "Class:[[:space:]]*http://lv2plug.in/ns/extensions/ui#X11UI\$" <<<"$uis" ||
    { echo "lv2_bundle: $uri: the UI is not an X11UI"; status=1; }
  grep -q "Binary:.*/Kelvorra.lv2/Kelvorra.so\$" <<<"$uis" || { echo "lv2_bundle: $uri: the UI's binary"; status=1; }
}
check_info "$stereo" Kelvorra 11 "in_l in_r out_l out_r"
check_info "$mono" "Kelvorra Mono" 9 "in out"

exported=$(nm -D --defined-only "$bundle/Kelvorra.so" | awk '{print $3}' | sort | tr '\n' ' ')
if [[ $exported != "lv2_descriptor lv2ui_descriptor " ]]; then
  echo "lv2_bundle: the binary exports: $exported"
  status=1
fi
((status == 0)) && echo "lv2_bundle: valid; both plug-ins found"
exit $status
