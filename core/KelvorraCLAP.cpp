// Kelvorra's side of the CLAP glue: telling the host that the state changed. The host's
// "clap.state" mark_dirty must run on its main thread, reached through request_callback.
#include "core/Kelvorra.hpp"

// [main-thread, or the private idle thread] The idle tick's step. A tick of the host's timer is
// on the main thread already: tell the host now (some hosts, such as qtractor, never answer
// request_callback). Otherwise (our thread, also when it stands in for a silent host timer) ask
// for one callback; a request on its way is enough. Unanswered, the change waits for the host's
// timer to tick again.
void Kelvorra::tellHostStateChanged() {
  if (!hostDirty.load()) return;
  if (TickFromHostTimer()) {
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
