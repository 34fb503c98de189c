// Selects the framework base a plug-in class derives from: the module being built picks its
// format's base (the plug-in class is compiled once per module); tests and our command-line tools
// use the plain base.
#pragma once

#if defined(KELVORRA_FORMAT_VST3)
#include "framework/IPlugVST3.hpp"
namespace iplug {
using Plugin = IPlugVST3;
} // namespace iplug
#elif defined(KELVORRA_FORMAT_CLAP)
#include "framework/IPlugCLAP.hpp"
namespace iplug {
using Plugin = IPlugCLAP;
} // namespace iplug
#elif defined(KELVORRA_FORMAT_LV2)
#include "framework/IPlugLV2.hpp"
namespace iplug {
using Plugin = IPlugLV2;
} // namespace iplug
#else
#include "framework/IPlugAPIBase.hpp"
namespace iplug {
using Plugin = IPlugAPIBase;
} // namespace iplug
#endif
