#!/usr/bin/env bash
# A module's editor in kelvorra-host's window under Wine on the X display: it opens, draws the panel
# of the demo run (the screen's pixels compared with the Linux golden image), takes the keyboard for
# the rename field (a double-click on the first row's name, "Drums" typed, Enter, the pointer moved
# off the controls: the panel must then match the Linux image of the same steps) and closes cleanly.
#
#   wine_editor_shot.sh WINE HOST_EXE --clap|--vst3 MODULE GOLDEN.png RENAMED.png OUT_DIR
#
# Under Wine 8 on Xvfb an OpenGL child window of another thread's window is drawn into an X window
# of its own that Wine keeps in a hidden parent at (-1, -1), while the host's window shows black
# where the child sits (so kelvorra-host's own --screenshot, a copy of the screen, is black under
# Wine). The panel is therefore read from the X server: every window of the editor's size is read
# until one shows it. A view that never draws cannot pass.
#
# Tolerance, as the Linux golden test's: a pixel counts as different when its colour lies farther
# than 19% of full scale from the golden's (ImageMagick's -fuzz; the Linux test allows 48 of 255
# per channel), and at most 16 pixels may differ. The two builds draw through the same Mesa and
# NanoVG but are compiled by different compilers, so an anti-aliased edge pixel may come out a
# little differently (on the machines this was made on none did); a missing, moved or mis-scaled
# element, a wrong value or a wrong font changes hundreds. The window's top row and left column lie
# off the screen under Wine and are not compared.
set -uo pipefail
wine=$1 host=$2 flag=$3 module=$4 golden=$5 renamed=$6 out=$7
readonly kFuzz=19% kMaxOff=16 kSeconds=90

mkdir -p "$out"
rm -f "$out"/*.png "$out"/stdout "$out"/stderr

# The editor stays open 25 s after the run: time for both comparisons on a busy machine.
"$wine" "$host" run "$flag" "$module" --editor-seconds 25 >"$out/stdout" 2>"$out/stderr" &
pid=$!

# Reads every window of the golden's size until one shows it (matched: its id; best: the fewest
# differing pixels seen, kept as closest.png), while the host runs, for at most kSeconds.
showsPanel() {
  local golden=$1
  best=""
  matched=""
  read -r gw gh < <(identify -format '%w %h\n' "$golden") || { echo "cannot read $golden" >&2; return 1; }
  local end=$((SECONDS + kSeconds))
  while [[ -z $matched ]] && ((SECONDS < end)) && kill -0 "$pid" 2>/dev/null; do
    # Each window of the golden's size: its id and its position on the screen (the last field).
    while read -r id ax ay; do
      # A window that goes away while it is read can leave import waiting.
      timeout 10 import -window "$id" "$out/candidate.png" 2>/dev/null || continue
      # import keeps only what lies on the screen: compare that part of the golden.
      cx=$((ax < 0 ? -ax : 0)) cy=$((ay < 0 ? -ay : 0))
      convert "$golden" -crop "$((gw - cx))x$((gh - cy))+$cx+$cy" +repage "$out/golden-part.png" || continue
      off=$(timeout 10 compare -metric AE -fuzz "$kFuzz" "$out/candidate.png" "$out/golden-part.png" null: 2>&1) || true
      [[ $off =~ ^[0-9]+$ ]] || continue
      if [[ -z $best || $off -lt $best ]]; then
        best=$off
        cp "$out/candidate.png" "$out/closest.png"
      fi
      if ((off <= kMaxOff)); then
        matched=$id
        break
      fi
    done < <(xwininfo -root -tree 2>/dev/null |
      awk -v size=" ${gw}x${gh}+" 'index($0, size) && match($NF, /^\+-?[0-9]+\+-?[0-9]+$/) {
        split(substr($NF, 2), p, "+"); print $1, p[1], p[2] }')
    sleep 0.5
  done
  if [[ -z $matched ]]; then
    echo "the panel never matched $golden: closest $out/closest.png with ${best:-no} differing pixels (at most $kMaxOff)" >&2
    return 1
  fi
  echo "window $matched showed $golden: $best pixels differ by more than $kFuzz (at most $kMaxOff)"
}

failed=0
if showsPanel "$golden"; then
  # The first row's name at the panel's scale 1, in the host's window (Wine takes the pointer and
  # the keys there and hands them to the editor's child window).
  frame=$(xdotool search --name '^Kelvorra ' 2>/dev/null | head -n1)
  if [[ -z $frame ]]; then
    echo "kelvorra-host's window was not found" >&2
    failed=1
  else
    xdotool mousemove --window "$frame" 174 278
    sleep 0.3
    xdotool click --repeat 2 --delay 80 1
    sleep 0.5
    xdotool type --delay 50 Drums
    xdotool key Return
    sleep 0.3
    xdotool mousemove --window "$frame" 430 40 # over no control: the footer shows its default hint
    showsPanel "$renamed" || failed=1
  fi
else
  failed=1
fi

wait "$pid"
rc=$?
if ((rc != 0)); then
  echo "kelvorra-host ended with status $rc" >&2
  failed=1
fi
if ! grep -q '^closed the editor' "$out/stdout"; then
  echo "kelvorra-host did not close the editor" >&2
  failed=1
fi
if ((failed)); then
  echo "--- kelvorra-host's output:" >&2
  cat "$out/stdout" "$out/stderr" >&2
fi
exit "$failed"
