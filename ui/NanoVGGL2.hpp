// NanoVG's OpenGL 2 back end, with GL entry points from the platform's loader (GL.hpp). Include
// this instead of nanovg_gl.h; the back end itself is compiled once, in NanoVGGL2.cpp.
#pragma once

#include "ui/GL.hpp"

#include "nanovg.h"
#ifndef NANOVG_GL2
#define NANOVG_GL2 1
#endif
#include "nanovg_gl.h"

namespace stui {
// Anti-aliased geometry and stencil strokes, as the editor creates its context.
inline constexpr int kNanoVGFlags = NVG_ANTIALIAS | NVG_STENCIL_STROKES;

// Drawing limited to a rectangle of the frame's pixels (left, top, right, bottom; y down, as
// NanoVG's frame coordinates). Every fill, stroke and text of vg whose geometry lies wholly
// outside it is dropped before it reaches GL; the rest is drawn whole. Combined with a GL scissor
// on the same rectangle this draws exactly the pixels a whole frame would draw there, for a
// fraction of the GL work. The limit belongs to the calling thread and lasts until
// cullNothing. [editor] Inside a NanoVG frame or between frames; allocates nothing.
void cullOutside(NVGcontext* vg, float left, float top, float right, float bottom);
void cullNothing();
} // namespace stui
