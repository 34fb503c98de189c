// Kelvorra's side of the CLAP glue: telling the host that the state changed. The host's
// "clap.state" mark_dirty must run on its main thread, reached through request_callback.
#include "core/Kelvorra.hpp"

// [main-thread, or the private idle thread] The idle tick's step. On the host's timer the tick
// is on the main thread already: tell the host now (some hosts, such as qtractor, never answer
// request_callback). Otherwise ask for one callback; a request on its way is enough.
void Kelvorra::tellHostStateChanged() {
  if (!hostDirty.load()) return;
  if (IdleOnHostTimer()) {
    flushHostDirty();
    return;
  }
  if (hostCallbackRequested.exchange(true)) return;
  if (!requestHostCallback()) hostCallbackRequested.store(false);
}

// [main-thread] The callback itself. A change made after the exchange sets hostDirty again and
// the next tick reports it.
void Kelvorra::flushHostDirty() {
  const bool dirty = hostDirty.exchange(false);
  hostCallbackRequested.store(false);
  if (dirty) markHostDirty();
}

void Kelvorra::onMainThread() {
  flushHostDirty();
}
