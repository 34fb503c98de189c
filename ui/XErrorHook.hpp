// X errors on the editor's own connection, kept away from the host.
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
// connection is its own thread: dropped errors read on this thread are added to *counter.
void countOnThisThread(std::atomic<int>* counter);

} // namespace xerr
