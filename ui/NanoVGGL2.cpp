// The one translation unit that compiles NanoVG's OpenGL 2 back end (a header
// implementation). GL comes from libepoxy, which resolves entry points once a context is
// current.
#include <epoxy/gl.h>

#include "nanovg.h"
#define NANOVG_GL2_IMPLEMENTATION
#include "nanovg_gl.h"
