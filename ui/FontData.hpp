// The panel's three font faces, generated into the build from the cut faces that
// scripts/fonts fetches (cmake/Fonts.cmake). Static data: NanoVG is told never to free it.
#pragma once

namespace plui {

extern const unsigned char kFiraSansCondensedMedium[];
extern const int kFiraSansCondensedMediumSize;
extern const unsigned char kFiraSansCondensedSemiBold[];
extern const int kFiraSansCondensedSemiBoldSize;
extern const unsigned char kFiraMonoMedium[];
extern const int kFiraMonoMediumSize;

} // namespace plui
