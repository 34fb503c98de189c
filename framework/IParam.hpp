// A host-automatable parameter. The value is one atomic double: any thread may read it, the
// setter limits what it stores to the range (and to the step when the parameter is stepped).
#pragma once

#include <atomic>
#include <cstdint>
#include <string>

namespace iplug {

class IParam {
public:
  enum EParamUnit { kUnitDB = 8, kUnitSeconds = 12, kUnitCustom = 21 };
  // kFlagStepped: the value only takes the steps min + k * step (hosts see a step count).
  // Without it the parameter is continuous: the step only sets the display precision.
  enum EFlags { kNoFlags = 0, kFlagStepped = 0x2 };
  enum EShape { kShapeLinear = 0 };

  IParam() = default;
  IParam(const IParam&) = delete;
  IParam& operator=(const IParam&) = delete;

  // Main thread, before processing starts. May allocate.
  void InitDouble(const char* name, double defaultVal, double minVal, double maxVal, double step,
                  const char* label = "", int flags = kNoFlags, const char* group = "",
                  EShape shape = kShapeLinear, EParamUnit unit = kUnitCustom);

  // Any thread.
  double Value() const noexcept { return mValue.load(std::memory_order_relaxed); }
  double GetNormalized() const noexcept { return ToNormalized(Value()); }
  // Limits to the range (and the step when stepped); NaN leaves the value unchanged. Counts the
  // change on the owner's counter after the store (an atomic increment: no lock, safe on the audio
  // thread).
  void Set(double value) noexcept;
  void SetNormalized(double normalized) noexcept { Set(FromNormalized(normalized)); }
  void SetToDefault() noexcept { Set(mDefault); }
  double Constrain(double value) const noexcept;
  // The nearest step min + k * step (an exact decimal), within the range; for a control that
  // moves in the steps it shows, such as an editor's knob. Without a step: Constrain.
  double SnapToStep(double value) const noexcept;
  double ToNormalized(double value) const noexcept;
  double FromNormalized(double normalized) const noexcept;

  double GetDefault(bool normalized = false) const noexcept {
    return normalized ? ToNormalized(mDefault) : mDefault;
  }
  double GetMin() const noexcept { return mMin; }
  double GetMax() const noexcept { return mMax; }
  double GetRange() const noexcept { return mMax - mMin; }
  double GetStep() const noexcept { return mStep; }
  int GetDisplayPrecision() const noexcept { return mDisplayPrecision; }
  int GetFlags() const noexcept { return mFlags; }
  bool IsStepped() const noexcept { return (mFlags & kFlagStepped) != 0 && mStep > 0; }
  // The number of steps a host sees: range / step when stepped, else 0 (continuous).
  int StepCount() const noexcept;
  EShape GetShape() const noexcept { return mShape; }
  EParamUnit Unit() const noexcept { return mUnit; }
  const char* GetName() const noexcept { return mName.c_str(); }
  const char* GetLabel() const noexcept { return mLabel.c_str(); }
  const char* GetGroup() const noexcept { return mGroup.c_str(); }

  // Main thread, before processing starts: the counter Set adds one to (the plug-in's).
  void SetChangeCounter(std::atomic<uint64_t>* counter) noexcept { mChanges = counter; }

  // The default display text: the value with as many decimals as the step needs. May allocate.
  void GetDisplay(std::string& str) const { GetDisplay(Value(), str); }
  void GetDisplay(double value, std::string& str) const;
  // Parses a display text back into a value (the label may follow); false when it is no number.
  bool StringToValue(const char* str, double& value) const;

private:
  std::atomic<double> mValue{0.0};
  std::atomic<uint64_t>* mChanges = nullptr;
  double mDefault = 0.0;
  double mMin = 0.0;
  double mMax = 1.0;
  double mStep = 0.0;
  int mDisplayPrecision = 0;
  int mFlags = kNoFlags;
  EShape mShape = kShapeLinear;
  EParamUnit mUnit = kUnitCustom;
  std::string mName;
  std::string mLabel;
  std::string mGroup;
};

}  // namespace iplug
