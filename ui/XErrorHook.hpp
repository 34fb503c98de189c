// X errors on the editor's own connection, kept away from the host; and the XEmbed messages an
// embedding host sends the editor's window, which Pugl would drop.
//
// Xlib has one process-wide error handler, which belongs to the host, and its default ends the
// process. A per-connection hook sees every error of that connection before the handler would, so
// the editor can drop its own errors (a host that destroys its window before closing the editor
// makes the editor's next request on it fail) without touching the host's handler.
#pragma once

#include <atomic>

typedef struct _XDisplay Display;

namespace xerr {

// [main or editor] Every error on d from now on is dropped and counted (see countOnThisThread).
void dropErrorsOn(Display* d);

// [editor] Errors are processed by the thread that reads the connection, which for an editor's
// connection is its own thread: dropped errors read on this thread are added to *counter. Returns
// the counter it replaces, so a request that may name a window another client destroyed can have
// its errors counted apart and then put the old counter back.
std::atomic<int>* countOnThisThread(std::atomic<int>* counter);

} // namespace xerr

namespace xembed {

// Opcodes (the XEmbed protocol's data.l[1]).
constexpr long kEmbeddedNotify = 0, kWindowActivate = 1, kWindowDeactivate = 2, kRequestFocus = 3,
               kFocusIn = 4, kFocusOut = 5;

struct Message {
  long opcode = 0, detail = 0, data1 = 0, data2 = 0; // data.l[1] .. data.l[4]
};

// Messages for one window, collected while its connection is read. Written and read only by the
// thread that reads the connection; a full inbox drops the newest.
struct Inbox {
  unsigned long atom = 0;   // _XEMBED on that connection
  unsigned long window = 0; // the receiving window; 0 collects nothing
  // Key events addressed to `window` go to this one instead (0: they stay as they are). XEmbed
  // embedders such as GTK's socket forward the keys they hold to their client's window, which
  // holds the view that takes them.
  unsigned long keysTo = 0;
  static constexpr int kSize = 16;
  Message messages[kSize];
  int count = 0;
  // The key events last read for the view (after readdressing), as the server delivered them:
  // keys the editor does not use go on to the host as they came. A ring; the newest wins.
  struct Key {
    bool press = false, sent = false, sameScreen = true;
    unsigned long root = 0, time = 0;
    int xRoot = 0, yRoot = 0;
    unsigned state = 0, keycode = 0;
  };
  static constexpr int kKeys = 8;
  Key keys[kKeys];
  unsigned keysRead = 0;
  // A window the connection watches (selected for StructureNotify) was mapped, unmapped,
  // reparented or destroyed since the reader last cleared this. Pugl drops the notices of
  // windows other than its views; they still pass through here first.
  bool windowsChanged = false;
};

// [main or editor] _XEMBED client messages read on d from now on go to the reading thread's inbox
// (see receiveOnThisThread) instead of the event queue when they address its window; map, unmap,
// reparent and destroy notices mark the inbox's windowsChanged and stay in the queue; key events
// addressed to its window are readdressed to its keysTo, and those for the view are noted in keys.
void watch(Display* d);

// [editor] The inbox the connection's reader fills; null collects nothing.
void receiveOnThisThread(Inbox* inbox);

} // namespace xembed
