-- What idle tracks cost Ardour, by hand (not a test): run by ardour7-lua (headless, Dummy backend,
-- transport stopped, no editor open):
--   ardour7-lua idle_cpu.lua WORKDIR PLUGIN TRACKS SECONDS [loose]
-- PLUGIN is "none" (empty tracks), "kelvorra" (Kelvorra's VST3 on each track), "kelvorra-off" (the
-- same, each deactivated, so that Ardour does not run its audio: what is left is the idle tick),
-- "kelvorra-lv2" or "kelvorra-lv2-mono" (the LV2 plug-in "Kelvorra" or "Kelvorra Mono" on each
-- track) or "ace" (Ardour's own ACE Amplifier, a Lua DSP script, on each track). The mono tracks have strict I/O, as Ardour's
-- Add Track dialog makes them unless told otherwise, so a plug-in runs mono in, mono out; "loose"
-- makes them as Lua's new_audio_track alone does, where a plug-in with stereo buses (ours) turns
-- the rest of the track stereo. After the tracks are made it waits 5 s, then prints the CPU
-- time the process spent over SECONDS (from /proc/self/stat, user + system) as % of one core, and
-- its thread count. Give it a HOME of its own, VST3_PATH or LV2_PATH naming the bundle's folder,
-- and KELVORRA_REGISTRY a registry of its own.

local work, which, tracks, seconds = arg[1], arg[2], tonumber(arg[3]), tonumber(arg[4])
local strictIo = arg[5] ~= "loose"

local function cpuTicks()
  local f = assert(io.open("/proc/self/stat", "r"))
  local line = f:read("l")
  f:close()
  -- Fields after the command name (which may hold spaces): state is the 3rd, utime the 14th.
  local rest = line:match("%) (.*)$")
  local fields = {}
  for w in rest:gmatch("%S+") do fields[#fields + 1] = w end
  return tonumber(fields[12]) + tonumber(fields[13])
end

local function threads()
  for l in io.lines("/proc/self/status") do
    local n = l:match("^Threads:%s+(%d+)")
    if n then return tonumber(n) end
  end
end

local backend = AudioEngine:set_backend("None (Dummy)", "", "")
assert(backend ~= nil, "no Dummy backend")
backend:set_device_name("Silence")
assert(create_session(work .. "/session", "idle", 48000) ~= nil, "could not create the session")

local pluginName, pluginType
if which == "kelvorra" or which == "kelvorra-off" then
  pluginName, pluginType = "Kelvorra", ARDOUR.PluginType.VST3
elseif which == "kelvorra-lv2" then
  pluginName, pluginType = "Kelvorra", ARDOUR.PluginType.LV2
elseif which == "kelvorra-lv2-mono" then
  pluginName, pluginType = "Kelvorra Mono", ARDOUR.PluginType.LV2
elseif which == "ace" then
  pluginName, pluginType = "ACE Amplifier", ARDOUR.PluginType.Lua
end

for i = 1, tracks do
  local t = Session:new_audio_track(1, 1, nil, 1, "T" .. i, ARDOUR.PresentationInfo.max_order,
    ARDOUR.TrackMode.Normal, false):front()
  assert(t ~= nil and not t:isnil(), "could not add a track")
  t:set_strict_io(strictIo)
  if pluginName then
    local proc = ARDOUR.LuaAPI.new_plugin(Session, pluginName, pluginType, "")
    assert(not proc:isnil(), "could not instantiate " .. pluginName)
    assert(t:add_processor_by_index(proc, 0, nil, true) == 0, "could not add the plug-in")
    if which == "kelvorra-off" then proc:deactivate() end
  end
end

sleep(5)
local t0 = cpuTicks()
sleep(seconds)
local used = cpuTicks() - t0
-- Clock ticks are 1/100 s on Linux.
print(string.format("idle %s %d tracks%s: %.2f %% of one core over %d s, %d threads", which, tracks,
  strictIo and "" or " (loose I/O)", used / seconds, seconds, threads()))
close_session()
