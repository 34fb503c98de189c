// NanoVG's OpenGL 2 back end, with GL entry points from libepoxy. Include this instead of
// nanovg_gl.h; the back end itself is compiled once, in NanoVGGL2.cpp.
#pragma once

#include <epoxy/gl.h>

#include "nanovg.h"
#ifndef NANOVG_GL2
#define NANOVG_GL2 1
#endif
#include "nanovg_gl.h"

namespace stui {
// Anti-aliased geometry and stencil strokes, as the editor creates its context.
inline constexpr int kNanoVGFlags = NVG_ANTIALIAS | NVG_STENCIL_STROKES;
} // namespace stui
