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

void countOnThisThread(std::atomic<int>* counter) {
  tlsCounter = counter;
}

} // namespace xerr
