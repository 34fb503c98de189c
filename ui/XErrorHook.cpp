#include "ui/XErrorHook.hpp"

#include <X11/Xlib.h>
#include <X11/Xlibint.h> // XESetWireToError: the per-connection hook

namespace xerr {
namespace {

thread_local std::atomic<int>* tlsCounter = nullptr;

// Called by Xlib with the connection locked: no requests here. False drops the error.
Bool drop(Display*, XErrorEvent*, xError*) {
  if (tlsCounter) tlsCounter->fetch_add(1, std::memory_order_relaxed);
  return False;
}

} // namespace

void dropErrorsOn(Display* d) {
  if (!d) return;
  for (int code = 1; code < 256; ++code) XESetWireToError(d, code, drop);
}

std::atomic<int>* countOnThisThread(std::atomic<int>* counter) {
  std::atomic<int>* previous = tlsCounter;
  tlsCounter = counter;
  return previous;
}

} // namespace xerr

namespace xembed {
namespace {

using WireToEvent = Bool (*)(Display*, XEvent*, xEvent*);
// Xlib's own conversion of each core event type hooked here, the same for every connection.
std::atomic<WireToEvent> convert[LASTEvent] = {};
constexpr int kHooked[] = {ClientMessage, MapNotify, UnmapNotify, ReparentNotify,
                           DestroyNotify, KeyPress,  KeyRelease};
thread_local Inbox* tlsInbox = nullptr;

// Called by Xlib with the connection locked: no requests here. False keeps the event out of the
// queue.
Bool take(Display* d, XEvent* event, xEvent* wire) {
  const int type = wire->u.u.type & 0x7f; // the top bit marks events sent by clients
  const WireToEvent base = type < LASTEvent ? convert[type].load(std::memory_order_acquire) : nullptr;
  if (!base || !base(d, event, wire)) return False;
  Inbox* in = tlsInbox;
  if (!in || !in->window) return True;
  if (event->type == KeyPress || event->type == KeyRelease) {
    XKeyEvent& k = event->xkey;
    if (in->keysTo && k.window == in->window) k.window = in->keysTo;
    if (k.window == (in->keysTo ? in->keysTo : in->window))
      in->keys[in->keysRead++ % Inbox::kKeys] = {
          k.type == KeyPress, k.send_event != 0, k.same_screen != 0, k.root, k.time, k.x_root,
          k.y_root,           k.state,           k.keycode};
    return True;
  }
  if (event->type != ClientMessage) {
    in->windowsChanged = true;
    return True;
  }
  const XClientMessageEvent& m = event->xclient;
  if (m.message_type != in->atom || m.window != in->window || m.format != 32) return True;
  if (in->count < Inbox::kSize)
    in->messages[in->count++] = {m.data.l[1], m.data.l[2], m.data.l[3], m.data.l[4]};
  return False;
}

} // namespace

void watch(Display* d) {
  if (!d) return;
  for (const int type : kHooked) {
    const WireToEvent previous = XESetWireToEvent(d, type, take);
    WireToEvent none = nullptr;
    if (previous != take) convert[type].compare_exchange_strong(none, previous, std::memory_order_acq_rel);
  }
}

void receiveOnThisThread(Inbox* inbox) {
  tlsInbox = inbox;
}

} // namespace xembed
