#pragma once
// What the update handler and the extractor ask of the controller while a
// package is fetched and extracted on the worker thread: the quit flag, and
// the progress zone to report to.  The GUI controller is one; tests give
// their own.

#include <cstdint>

namespace Bootstrapper {

class ProgressReporter {
 public:
  virtual ~ProgressReporter() = default;
  // The user asked to quit: a long operation ends at its next step.  Any
  // thread may ask (the extractor's checks run on several).
  virtual bool IsQuitRequested() = 0;
  // zone: a ProgressZone value; fraction 0..1.
  virtual void SetProgressZone(int32_t zone, float fraction) = 0;
  // The zone last set (the controller's own, which another part may have moved).
  virtual int32_t GetProgressZone() = 0;
};

}  // namespace Bootstrapper
