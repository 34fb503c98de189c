// What Kelvorra supplies to the VST3 wrapper: the host's track name and telling the host that the
// project changed. The state restore, bypass included, is the framework's.
#include "core/Kelvorra.hpp"

v3_result Kelvorra::setChannelContextInfos(v3_attribute_list** list) {
  const v3_result result = iplug::IPlugVST3::setChannelContextInfos(list);
  // An empty name (a host that reports none) keeps the one reported before.
  if (const std::string& name = GetTrackName(); !name.empty()) setHostTrackName(name);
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
