// OpenGL for the panel renderer and the editor. Past OpenGL 1.1 every entry point comes from a glad
// loader that the build generates (cmake/ThirdParty.cmake), filled once a context is current: on
// Linux through GLX's glXGetProcAddressARB, on Windows (whose opengl32.dll exports only OpenGL 1.1)
// through wglGetProcAddress. Include this before any other GL header.
#pragma once

#include <glad/gl.h>

namespace stui {

// [editor] With the view's context current: makes the OpenGL entry points usable. False when the
// context offers less than OpenGL 2.1, which NanoVG's GL2 back end needs.
bool loadGL();

// [editor] With the context current, after loadGL: whether framebuffer objects can be used
// (OpenGL 3.0 or GL_ARB_framebuffer_object).
bool haveFramebufferObjects();

} // namespace stui
