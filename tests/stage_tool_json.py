"""kelvorra-stage --json, read as a script would: valid JSON (also for odd file names), one object
per source in input order, numbers that read back exactly, and the real cause of each failure.

usage: python3 stage_tool_json.py KELVORRA_STAGE FILES_DIR WORK_DIR
"""
import json
import os
import shutil
import subprocess
import sys

tool, files, work = sys.argv[1], sys.argv[2], sys.argv[3]
shutil.rmtree(work, ignore_errors=True)
os.makedirs(work)
failures = []


def check(cond, what):
    if not cond:
        failures.append(what)


def run(*args):
    p = subprocess.run([tool, "--json", *args], cwd=work, capture_output=True)
    try:
        doc = json.loads(p.stdout.decode("utf-8"))  # strict: invalid UTF-8 or JSON fails here
    except (UnicodeDecodeError, ValueError) as e:
        sys.exit("not valid JSON (%s):\n%r" % (e, p.stdout))
    return p.returncode, doc


# Names a script must get back exactly, and one that is not UTF-8 at all.
odd = 'odd "quoted" \\ back\ttab caf\u00e9.flac'
shutil.copy(os.path.join(files, "pad-8k.flac"), os.path.join(work, odd))
bad = os.path.join(work.encode(), b"bad\xff.flac")
shutil.copy(os.path.join(files, "pad-8k.flac"), bad)

inputs = ["drums-44k.wav", "pad-44k.wav", "quiet.wav", "no-such-file.wav", "loud-float.wav", "cut-short.wav"]
rc, doc = run(*[os.path.join(files, f) for f in inputs], odd, os.fsdecode(b"bad\xff.flac"))
check(rc == 1, "exit status %d with failed files, expected 1" % rc)
check(isinstance(doc, list) and len(doc) == len(inputs) + 2, "one object per source: %r" % doc)
if len(failures):
    sys.exit("\n".join(failures))
by = dict(zip(inputs + ["odd", "bad"], doc))
for name, o in zip(inputs, doc):
    check(o["source"] == os.path.join(files, name), "source of %s: %r" % (name, o["source"]))
check(by["odd"]["source"] == odd and by["odd"]["ok"], "an odd name reads back: %r" % by["odd"])
check(by["bad"]["source"] == "bad\ufffd.flac" and by["bad"]["ok"], "a non-UTF-8 name: %r" % by["bad"])

# What was staged: types, the class heard, and numbers exact enough to redo the gain rule.
HOP = 441  # 10 ms frames at 44.1 kHz; the capture listens to 4 s of audible frames
for name, cls in (("drums-44k.wav", "percussive"), ("pad-44k.wav", "sustained")):
    o = by[name]
    check(o["ok"] is True and o["class"] == cls and o["target"] == cls, "%s: %r" % (name, o))
    for key in ("rmsDb", "peakDb", "targetDb", "gainDb", "trimDb", "totalDb", "fill", "spread", "sampleRate"):
        check(isinstance(o.get(key), (int, float)) and not isinstance(o.get(key), bool), "%s: %s %r" % (name, key, o.get(key)))
    for key in ("closeCall", "peakHeld", "targetForced"):
        check(o.get(key) is False, "%s: %s %r" % (name, key, o.get(key)))
    check(o["gainDb"] == o["targetDb"] - o["rmsDb"], "%s: gain %r is not target %r - RMS %r to the last bit"
          % (name, o["gainDb"], o["targetDb"], o["rmsDb"]))
    check(o["totalDb"] == o["gainDb"] and o["trimDb"] == 0, "%s: total %r" % (name, o["totalDb"]))
    end = o["endSample"]
    check(isinstance(end, int) and end % HOP == 0 and 400 * HOP <= end < 8 * 44100,
          "%s: endSample %r is not the end of a frame after 400 frames" % (name, end))
    check(o["written"] is None, "%s: written %r" % (name, o["written"]))
# Every 10 ms frame of the drums is audible: the capture ends right after its 400th frame, also
# where a block holds more than one frame and blocks and frames do not line up (110-sample frames
# at 11.025 kHz, blocks cut at the 20 ms idle ticks).
check(by["drums-44k.wav"]["endSample"] == 400 * HOP, "drums: endSample %r" % by["drums-44k.wav"]["endSample"])
rc, doc = run(os.path.join(files, "drums-11k.flac"))
check(doc[0]["endSample"] == 400 * 110, "drums at 11.025 kHz: endSample %r" % doc[0]["endSample"])

for name, cause in (("quiet.wav", "too short or too quiet to capture"), ("no-such-file.wav", "no such file"),
                    ("loud-float.wav", "out of range"), ("cut-short.wav", "damaged")):
    o = by[name]
    check(o["ok"] is False and o["error"].startswith(cause) and set(o) == {"source", "ok", "error"},
          "%s: expected %r: %r" % (name, cause, o))

# A held gain and a trim, with -o: the ceiling decides the gain, again to the last bit.
rc, doc = run("--sustained-target=-12", "--ceiling", "-6", "--trim", "1.5", "-o", "out",
              os.path.join(files, "pad-44k.wav"))
o = doc[0]
check(rc == 0, "exit status %d" % rc)
check(o["peakHeld"] is True and o["gainDb"] == -6 - o["peakDb"], "held: %r" % o)
check(o["trimDb"] == 1.5 and o["totalDb"] == o["gainDb"] + 1.5, "trim: %r" % o)
check(o["written"] == "out/pad-44k.wav" and os.path.exists(os.path.join(work, "out", "pad-44k.wav")),
      "written: %r" % o["written"])

# A forced mode: the class heard stays, the target is forced.
rc, doc = run("--mode", "percussive", os.path.join(files, "pad-44k.wav"))
o = doc[0]
check(o["class"] == "sustained" and o["target"] == "percussive" and o["targetForced"] is True, "forced: %r" % o)

if failures:
    sys.exit("\n".join(failures))
print("kelvorra-stage --json: all checks passed")
