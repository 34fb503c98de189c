// Kelvorra's side of the LV2 glue: telling the host that the state changed. LV2 has no call for
// it: the host learns it from a state:StateChanged event on the notify port, written by the
// next run, so either step may come from any thread.
#include "core/Kelvorra.hpp"

// [the module's timer thread] The idle tick's step.
void Kelvorra::tellHostStateChanged() {
  if (hostDirty.load()) flushHostDirty();
}

// [any] A change made after the exchange sets hostDirty again and the next tick reports it.
void Kelvorra::flushHostDirty() {
  if (hostDirty.exchange(false)) RequestStateChangedNotice();
}
