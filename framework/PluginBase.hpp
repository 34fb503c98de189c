// Selects the framework base a plug-in class derives from: the module being built picks its
// format's base; tests and our command-line tools use the plain base.
#pragma once

#include "framework/IPlugAPIBase.hpp"

namespace iplug {
using Plugin = IPlugAPIBase;
}  // namespace iplug
