#include "framework/IParam.hpp"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>

namespace iplug {

void IParam::InitDouble(const char* name, double defaultVal, double minVal, double maxVal, double step,
                        const char* label, int flags, const char* group, EShape shape, EParamUnit unit) {
  mName = name ? name : "";
  mLabel = label ? label : "";
  mGroup = group ? group : "";
  mMin = std::min(minVal, maxVal);
  mMax = std::max(minVal, maxVal);
  mStep = (std::isfinite(step) && step > 0) ? step : 0.0;
  mFlags = flags;
  mShape = shape;
  mUnit = unit;
  // As many decimals as the step shows: 0.1 and 0.5 give 1, 1 gives 0.
  mDisplayPrecision = 0;
  if (mStep > 0) {
    while (mDisplayPrecision < 6 &&
           std::fabs(mStep * std::pow(10.0, mDisplayPrecision) - std::round(mStep * std::pow(10.0, mDisplayPrecision))) > 1e-9)
      ++mDisplayPrecision;
  }
  mDefault = Constrain(defaultVal);
  mValue.store(mDefault, std::memory_order_relaxed);
}

double IParam::Constrain(double value) const noexcept {
  if (std::isnan(value)) return Value();
  return IsStepped() ? SnapToStep(value) : std::clamp(value, mMin, mMax);
}

double IParam::SnapToStep(double value) const noexcept {
  if (std::isnan(value)) return Value();
  double v = std::clamp(value, mMin, mMax);
  if (mStep > 0) {
    // Snap to the grid min + k * step; rounding to the display precision removes the binary
    // residue (0.30000000000000004), so stepped values compare and display exactly.
    const double k = std::round((v - mMin) / mStep);
    v = mMin + k * mStep;
    const double scale = std::pow(10.0, mDisplayPrecision);
    v = std::round(v * scale) / scale;
    v = std::clamp(v, mMin, mMax);
  }
  return v;
}

int IParam::StepCount() const noexcept {
  return IsStepped() ? int(std::lround(GetRange() / mStep)) : 0;
}

void IParam::Set(double value) noexcept {
  if (std::isnan(value)) return;
  mValue.store(Constrain(value), std::memory_order_relaxed);
  if (mChanges) mChanges->fetch_add(1, std::memory_order_release);
}

double IParam::ToNormalized(double value) const noexcept {
  if (mMax <= mMin || std::isnan(value)) return 0.0;
  return std::clamp((value - mMin) / (mMax - mMin), 0.0, 1.0);
}

double IParam::FromNormalized(double normalized) const noexcept {
  if (std::isnan(normalized)) return Value();
  return mMin + std::clamp(normalized, 0.0, 1.0) * (mMax - mMin);
}

void IParam::GetDisplay(double value, std::string& str) const {
  char buf[64];
  std::snprintf(buf, sizeof buf, "%.*f", mDisplayPrecision, value);
  // "-0.0" reads as a sign error to users.
  if (buf[0] == '-' && std::strtod(buf, nullptr) == 0.0) std::snprintf(buf, sizeof buf, "%.*f", mDisplayPrecision, 0.0);
  str = buf;
}

bool IParam::StringToValue(const char* str, double& value) const {
  if (!str) return false;
  char* end = nullptr;
  const double v = std::strtod(str, &end);
  if (end == str || !std::isfinite(v)) return false;
  value = v;
  return true;
}

}  // namespace iplug
