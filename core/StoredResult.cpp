#include "core/StoredResult.hpp"

#include <cmath>

namespace kelvorra {

stage::Analysis measurementOf(const StoredResult& r) noexcept {
  stage::Analysis a{};
  const double rms = r.rmsDb, peak = r.peakDb;
  const bool usable = r.valid != 0 && std::isfinite(rms) && std::isfinite(peak) && rms > -200 && rms < 50 &&
                      peak > -200 && peak < 50;
  if (!usable) return a;
  a.ok = true;
  a.rmsDb = rms;
  a.peakDb = peak;
  a.crestDb = peak - rms;
  a.fill = std::isfinite(r.fill) ? double(r.fill) : 0.0;
  a.spread = std::isfinite(r.spread) ? double(r.spread) : 0.0;
  a.soundClass = r.soundClass == 1 ? stage::Mode::Percussive : stage::Mode::Sustained;
  return a;
}

StoredResult storedFrom(const stage::Analysis& a) noexcept {
  StoredResult r;
  r.valid = 1;
  r.soundClass = uint32_t(a.soundClass);
  r.rmsDb = float(a.rmsDb);
  r.peakDb = float(a.peakDb);
  r.fill = float(a.fill);
  r.spread = float(a.spread);
  return r;
}

}  // namespace kelvorra
