-- One step of the Ardour session test, run by ardour7-lua (Ardour's headless Lua session):
--   ardour7-lua session.lua STEP WORKDIR HELPER SEGMENT FORMAT
-- STEP is create, reload, bypassed, capture or staged; each step opens the session the previous
-- one saved in WORKDIR/session. FORMAT is vst3 or lv2: the module the tracks carry. Audio comes from the Dummy backend's sine on system:capture_1: the dry sine
-- is recorded on track "Dry", and the outputs of the Kelvorra tracks "Alpha" and "Beta" are
-- recorded on "Alpha rec" and "Beta rec", so every level is measured against the same input.
-- HELPER is the test's helper program (levels, the registry SEGMENT). The step prints
-- "step STEP passed" when every check held; any failed check raises an error.

local step, work, helper, segment, format = arg[1], arg[2], arg[3], arg[4], arg[5]
local sessionDir = work .. "/session"
local sessionName = "kelvorra"
local dirtyLog = work .. "/dirty.log"
local stagedFile = work .. "/staged.txt"

-- Each plugged track its own Trim, so that an instance can be told by its Trim too.
local kTrimDb = { Alpha = 6, Beta = 3 }
local kTolDb = 0.01
local kPlugged = { "Alpha", "Beta" }
-- The plug-in on each plugged track. LV2 has two, stereo and mono, both on trial here; an LV2
-- instance gets no track name from Ardour, so the create step names it as an editor would.
local kFormats = {
  vst3 = { type = ARDOUR.PluginType.VST3, plugin = { Alpha = "Kelvorra", Beta = "Kelvorra" }, hostNames = true },
  lv2 = { type = ARDOUR.PluginType.LV2, plugin = { Alpha = "Kelvorra", Beta = "Kelvorra Mono" }, hostNames = false },
}
local kFormat = kFormats[format]
local kRecorders = { Dry = "Dry", Alpha = "Alpha rec", Beta = "Beta rec" }

local function say(...)
  io.stderr:write(table.concat({ ... }, " ") .. "\n")
  io.stderr:flush()
end

local function check(ok, ...)
  if not ok then
    local words = {}
    for i, w in ipairs({ ... }) do words[i] = tostring(w) end
    error("check failed: " .. table.concat(words, " "), 2)
  end
end

local function run(cmd)
  local f = assert(io.popen(cmd .. " 2>&1"))
  local out = f:read("a")
  local ok = f:close()
  return ok, out
end

local function q(s) return "'" .. s:gsub("'", "'\\''") .. "'" end

-- ---- registry -------------------------------------------------------------------------------

-- name -> { hasResult, gain, trim, locked } of every live instance in the test's registry.
local function instances()
  local ok, out = run(q(helper) .. " list " .. q(segment))
  check(ok, "registry list failed:", out)
  local list = {}
  for line in out:gmatch("[^\n]+") do
    local slot, has, gain, trim, locked, name = line:match("^(%d+)\t(%d)\t(%S+)\t(%S+)\t(%d)\t(.*)$")
    check(slot ~= nil, "unreadable registry line:", line)
    list[name] = { hasResult = has == "1", gain = tonumber(gain), trim = tonumber(trim), locked = locked == "1" }
  end
  return list
end

-- Polls the registry until pred(list) holds; returns the list, or fails after `seconds`.
local function waitFor(what, seconds, pred)
  local list
  for _ = 1, seconds * 4 do
    list = instances()
    if pred(list) then return list end
    sleep(0.25)
  end
  local names = {}
  for n, i in pairs(list) do
    names[#names + 1] = string.format("%s(result=%s gain=%.3f)", n, tostring(i.hasResult), i.gain)
  end
  error("timed out waiting for " .. what .. "; registry lists: " .. table.concat(names, ", "), 2)
end

-- ---- the "session modified" mark --------------------------------------------------------------

-- Calls of Ardour's Session::set_dirty so far (logged by the preloaded probe).
local function dirtyMarks()
  local f = io.open(dirtyLog, "r")
  if not f then return 0 end
  local n = 0
  for _ in f:lines() do n = n + 1 end
  f:close()
  return n
end

-- ---- session ---------------------------------------------------------------------------------

local function startEngine()
  local backend = AudioEngine:set_backend("None (Dummy)", "", "")
  check(backend ~= nil, "no Dummy backend")
  backend:set_device_name("Sine Wave")
end

local function save()
  Session:save_state("", false, false, false, false, false)
end

local function route(name)
  local r = Session:route_by_name(name)
  check(not r:isnil(), "no track", name)
  return r
end

local function kelvorra(trackName)
  local proc = route(trackName):nth_plugin(0)
  check(not proc:isnil(), "no plug-in on", trackName)
  local want = kFormat.plugin[trackName]
  check(proc:to_insert():plugin(0):name() == want, "the plug-in on", trackName, "is not", want)
  return proc
end

-- The index that ARDOUR.LuaAPI.set_processor_param and get_processor_param take (they map it
-- through Plugin:nth_parameter) of the parameter named `label`.
local function paramIndex(proc, label)
  local plugin = proc:to_insert():plugin(0)
  for which = 0, plugin:parameter_count() - 1 do
    local id, refs = plugin:nth_parameter(which, false)
    if refs[2] and plugin:parameter_is_input(id) and plugin:parameter_label(id) == label then return which end
  end
  error("no parameter " .. label)
end

local function trimOf(proc)
  local value, refs = ARDOUR.LuaAPI.get_processor_param(proc, paramIndex(proc, "Trim"), false)
  check(refs[3], "could not read Trim")
  return value
end

local function newTrack(name)
  local t = Session:new_audio_track(1, 1, nil, 1, name, ARDOUR.PresentationInfo.max_order,
    ARDOUR.TrackMode.Normal, false):front()
  check(t ~= nil and not t:isnil(), "could not add track", name)
  t:input():audio(0):disconnect_all()
  return t
end

-- Source files of every region on the recorder tracks, by track.
local function takes()
  local seen = {}
  for _, name in pairs(kRecorders) do
    seen[name] = {}
    for r in route(name):to_track():playlist():region_list():iter() do
      seen[name][r:source(0):to_filesource():path()] = true
    end
  end
  return seen
end

local function helperDo(what, ...)
  local words = {}
  for i, w in ipairs({ ... }) do words[i] = q(w) end
  local ok, out = run(q(helper) .. " " .. table.concat(words, " "))
  check(ok, what, "failed:", out)
end

-- Waits up to `seconds` for a session-modified mark after `since` marks; true when one came.
local function markedSince(since, seconds)
  for _ = 1, seconds * 4 do
    if dirtyMarks() > since then return true end
    sleep(0.25)
  end
  return false
end

local function level(path)
  local ok, out = run(q(helper) .. " level " .. q(path) .. " 0.5")
  check(ok, "level of", path, "failed:", out)
  local rms = tonumber(out:match("^(%S+)"))
  check(rms ~= nil, "unreadable level:", out)
  return rms
end

-- Records `seconds` on the three recorders; returns the gain in dB of each plugged track's output
-- over the dry input.
local function recordGains(seconds)
  local before = takes()
  for _, name in pairs(kRecorders) do
    route(name):rec_enable_control():set_value(1, PBD.GroupControlDisposition.NoGroup)
  end
  Session:goto_start(false)
  Session:maybe_enable_record(false)
  Session:request_roll(ARDOUR.TransportRequestSource.TRS_UI)
  sleep(seconds)
  Session:request_stop(false, false, ARDOUR.TransportRequestSource.TRS_UI)
  sleep(1)
  Session:disable_record(false, false)
  for _, name in pairs(kRecorders) do
    route(name):rec_enable_control():set_value(0, PBD.GroupControlDisposition.NoGroup)
  end
  local after = takes()
  local levels = {}
  for key, name in pairs(kRecorders) do
    local new = nil
    for path in pairs(after[name]) do
      if not before[name][path] then
        check(new == nil, "more than one new take on", name)
        new = path
      end
    end
    check(new ~= nil, "no new take on", name)
    levels[key] = level(new)
  end
  check(levels.Dry > -30 and levels.Dry < -15, "the dry input is at", levels.Dry, "dB RMS, not the sine")
  local gains = {}
  for _, name in ipairs(kPlugged) do
    gains[name] = levels[name] - levels.Dry
    say(string.format("  %s: output %+.4f dB over input", name, gains[name]))
  end
  return gains
end

local function bothListed(l) return l.Alpha ~= nil and l.Beta ~= nil end

local function expectGain(gains, name, want, why)
  check(math.abs(gains[name] - want) <= kTolDb,
    string.format("%s: output %+.4f dB over input, expected %+.4f dB (%s)", name, gains[name], want, why))
end

-- ---- steps -----------------------------------------------------------------------------------

local steps = {}

-- Tracks, Kelvorra on Alpha and Beta with Trim +6 dB, one pass, save.
function steps.create()
  check(create_session(sessionDir, sessionName, 48000) ~= nil, "could not create the session")
  for _, name in ipairs(kPlugged) do
    local found = false
    for p in ARDOUR.LuaAPI.list_plugins():iter() do
      if p.type == kFormat.type and p.name == kFormat.plugin[name] then found = true end
    end
    check(found, "Ardour does not list the", format, "plug-in", kFormat.plugin[name])
  end

  newTrack("Dry"):input():audio(0):connect("system:capture_1")
  -- Adding a track marks the session modified: the probe is in place.
  check(dirtyMarks() > 0, "no session-modified mark logged: is the probe preloaded?")
  for _, name in ipairs(kPlugged) do
    local t = newTrack(name)
    t:input():audio(0):connect("system:capture_1")
    t:monitoring_control():set_value(ARDOUR.MonitorChoice.MonitorInput, PBD.GroupControlDisposition.NoGroup)
    local rec = newTrack(kRecorders[name])
    rec:input():audio(0):connect(t:output():audio(0):name())

    local proc = ARDOUR.LuaAPI.new_plugin(Session, kFormat.plugin[name], kFormat.type, "")
    check(not proc:isnil(), "could not instantiate", kFormat.plugin[name])
    check(t:add_processor_by_index(proc, 0, nil, true) == 0, "could not add Kelvorra to", name)
    check(ARDOUR.LuaAPI.set_processor_param(proc, paramIndex(proc, "Trim"), kTrimDb[name]), "could not set Trim")
  end

  if not kFormat.hostNames then
    -- Named in the registry as an editor's rename field does, each told by its Trim.
    local list = waitFor("both instances with their Trim", 10, function(l)
      local n = 0
      for _, i in pairs(l) do
        for _, name in ipairs(kPlugged) do
          if math.abs(i.trim - kTrimDb[name]) < 1e-3 then n = n + 1 end
        end
      end
      return n == #kPlugged
    end)
    for listed, i in pairs(list) do
      for _, name in ipairs(kPlugged) do
        if math.abs(i.trim - kTrimDb[name]) < 1e-3 then helperDo("rename", "rename", segment, listed, name) end
      end
    end
  end
  waitFor("both tracks in the registry", 10, bothListed)
  local gains = recordGains(3)
  for _, name in ipairs(kPlugged) do expectGain(gains, name, kTrimDb[name], "Trim") end
  save()
end

-- Reopened: the same Trim, the same output. Then Beta is switched off and the session saved.
function steps.reload()
  check(load_session(sessionDir, sessionName) ~= nil, "could not load the session")
  for _, name in ipairs(kPlugged) do
    local trim = trimOf(kelvorra(name))
    check(math.abs(trim - kTrimDb[name]) < 1e-3, name, "Trim reads", tostring(trim), "after reload")
  end
  waitFor("both tracks in the registry under their names", 10, bothListed)
  local gains = recordGains(3)
  for _, name in ipairs(kPlugged) do expectGain(gains, name, kTrimDb[name], "Trim after reload") end

  local beta = kelvorra("Beta"):to_insert()
  beta:enable(false)
  check(not beta:enabled(), "Beta did not switch off")
  save()
end

-- Reopened with Beta off: it stays off and passes audio unchanged. Beta on again, saved.
function steps.bypassed()
  check(load_session(sessionDir, sessionName) ~= nil, "could not load the session")
  check(kelvorra("Alpha"):to_insert():enabled(), "Alpha came back switched off")
  check(not kelvorra("Beta"):to_insert():enabled(), "Beta came back switched on")
  local gains = recordGains(3)
  expectGain(gains, "Alpha", kTrimDb.Alpha, "Trim")
  expectGain(gains, "Beta", 0, "switched off")
  kelvorra("Beta"):to_insert():enable(true)
  check(kelvorra("Beta"):to_insert():enabled(), "Beta did not switch on")
  save()
end

-- While the session plays, another process presses Capture all: both tracks stage and the session
-- is marked modified. Then another process locks Beta, which marks it modified too. Saved with the
-- staged gains and the lock.
function steps.capture()
  check(load_session(sessionDir, sessionName) ~= nil, "could not load the session")
  for _, name in ipairs(kPlugged) do
    check(kelvorra(name):to_insert():enabled(), name, "came back switched off")
  end
  local list = waitFor("both tracks in the registry", 10, bothListed)
  check(not list.Alpha.hasResult and not list.Beta.hasResult, "a track was staged before Capture all")

  -- Playing alone marks nothing: the mark below comes from the capture.
  local clean = dirtyMarks()
  Session:request_roll(ARDOUR.TransportRequestSource.TRS_UI)
  sleep(2)
  check(dirtyMarks() == clean, "the session was marked modified by playing alone")

  local ok, out = run(q(helper) .. " capture-all " .. q(segment))
  check(ok, "Capture all failed:", out)
  list = waitFor("both tracks staged", 30, function(l)
    return l.Alpha ~= nil and l.Beta ~= nil and l.Alpha.hasResult and l.Beta.hasResult
  end)
  local marked = markedSince(clean, 5)
  Session:request_stop(false, false, ARDOUR.TransportRequestSource.TRS_UI)
  sleep(0.5)

  local beforeLock = dirtyMarks()
  helperDo("lock", "lock", segment, "Beta", "1")
  waitFor("Beta locked", 10, function(l) return bothListed(l) and l.Beta.locked and not l.Alpha.locked end)
  local lockMarked = markedSince(beforeLock, 5)

  -- Saved either way, so that the reload step stands on its own.
  local f = assert(io.open(stagedFile, "w"))
  for _, name in ipairs(kPlugged) do
    say(string.format("  %s staged %+.4f dB", name, list[name].gain))
    f:write(string.format("%s %.6f\n", name, list[name].gain))
  end
  f:close()
  save()
  check(marked, "Capture all staged both tracks but the session was not marked modified")
  check(lockMarked, "Beta was locked but the session was not marked modified")
end

-- Reopened: the staged gains and Beta's lock come back, in the registry and in the audio. Renaming
-- a track renames its instance in the registry (VST3); an instance renamed from another process
-- marks the session modified (LV2, whose instances take no name from their track).
function steps.staged()
  check(load_session(sessionDir, sessionName) ~= nil, "could not load the session")
  local want = {}
  for line in io.lines(stagedFile) do
    local name, gain = line:match("^(%S+) (%S+)$")
    want[name] = tonumber(gain)
  end
  local list = waitFor("both tracks in the registry", 10, bothListed)
  check(list.Beta.locked and not list.Alpha.locked, "the lock did not come back with Beta alone")
  for _, name in ipairs(kPlugged) do
    check(list[name].hasResult, name, "lost its staged capture on reload")
    check(math.abs(list[name].gain - want[name]) < 1e-3, name, "staged", tostring(list[name].gain),
      "after reload, not", tostring(want[name]))
  end
  local gains = recordGains(3)
  for _, name in ipairs(kPlugged) do expectGain(gains, name, want[name] + kTrimDb[name], "staged gain and Trim") end

  if kFormat.hostNames then
    route("Alpha"):set_name("Lead Vox")
  else
    local clean = dirtyMarks()
    helperDo("rename", "rename", segment, "Alpha", "Lead Vox")
    check(markedSince(clean, 5), "Alpha was renamed but the session was not marked modified")
  end
  waitFor("the new name in the registry", 10, function(l) return l["Lead Vox"] ~= nil and l.Alpha == nil end)
end

local run_step = steps[step]
if not run_step then error("unknown step " .. tostring(step)) end
if not kFormat then error("unknown format " .. tostring(format)) end
startEngine()
local ok, err = pcall(run_step)
if Session ~= nil then close_session() end
if not ok then
  say("step " .. step .. " FAILED: " .. tostring(err))
else
  say("step " .. step .. " passed")
end
