// GLX past its 1.2 core (Linux): pbuffers, context attributes and the copy of part of the back
// buffer, through the build's glad loader (GL.hpp). Brings in Xlib's names; include it only where
// X11 is used anyway.
#pragma once

#include "ui/GL.hpp"

#include <glad/glx.h>

namespace stui {

// [editor] Makes the GLX entry points and extension flags (GLAD_GLX_...) for the display's screen
// usable. False when the server's GLX is older than 1.3.
bool loadGLX(Display* display, int screen);

} // namespace stui
