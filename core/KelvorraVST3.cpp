// What Kelvorra supplies to the VST3 wrapper: the host's track name, the state restore that never
// leaves an instance bypassed, and telling the host that the project changed.
#include "core/Kelvorra.hpp"

v3_result Kelvorra::setChannelContextInfos(v3_attribute_list** list) {
  const v3_result result = iplug::IPlugVST3::setChannelContextInfos(list);
  // An empty name (a host that reports none) keeps the one reported before.
  if (const std::string& name = GetTrackName(); !name.empty()) setHostTrackName(name);
  return result;
}

v3_result Kelvorra::setState(v3_bstream** stream) {
  const v3_result result = iplug::IPlugVST3::setState(stream);
  // A project saved while bypassed comes back playing: a silent track after loading looks like a
  // broken plug-in, and the bypass is one click away.
  SetParamNormalizedVST3(kBypassParamId, 0.0);
  return result;
}

// [main] The host hears of a change once; a change made meanwhile on the editor thread sets the
// flag again and goes out on the next turn.
void Kelvorra::flushHostDirty() {
  if (hostDirty.exchange(false))
    SetHostDirty();
  else
    hostCallbackRequested.store(false);
}

// [main, or the private idle thread] setDirty goes to the host on its main thread: the idle tick
// runs there when a host run loop drives it; on the private timer thread the change stays pending
// until the host's next main-thread call (OnHostMainThreadCall). A host whose handler takes
// setDirty from any thread (Ardour, which offers no run loop without an open editor and may not
// call in again before it quits) is told from the private thread at once.
void Kelvorra::tellHostStateChanged() {
  if (hostDirty.load() && (OnHostMainThread() || HostTakesDirtyFromAnyThread())) flushHostDirty();
}

void Kelvorra::OnHostMainThreadCall() {
  tellHostStateChanged();
}
