/*
 * Publishes a single Analytics object through an atomic pointer: the constructor claims it, the
 * destructor gives it up, and Current() reads it without a lock. The log source that the rest of
 * the library writes to and the one-line text form of a Context are kept here too.
 */
#include "src/BootstrapperAnalytics/Analytics.h"

#include <atomic>
#include <cstdlib>
#include <utility>

#include "log/Message.h"

namespace cva::analytics {

namespace {
std::atomic<Analytics*> gCurrent{nullptr};
}  // namespace

Analytics::Analytics(RequestProcessor* processor_, SinkRegistry* registry_, const SinkFlags& flags_, EventClock clock_)
    : processor(processor_), registry(registry_), flags(flags_), clock(std::move(clock_)) {
  Analytics* expected = nullptr;
  // Claim and check are one atomic step, so of two threads constructing at once exactly one gets
  // the slot.
  if (!gCurrent.compare_exchange_strong(expected, this)) {
    CRVN_LOG(GetLogSource(), crvn::log::kFatal) << "An Analytics instance already exists";
    std::abort();
  }
}

Analytics::~Analytics() {
  Analytics* expected = this;
  // Succeeds only if this object is the published one.
  gCurrent.compare_exchange_strong(expected, nullptr);
}

Analytics* Analytics::Current() { return gCurrent.load(); }

crvn::log::Source& GetLogSource() {
  static crvn::log::Source source("Analytics", crvn::log::kInfo);
  return source;
}

std::ostream& PrintContext(std::ostream& out, const Context& c) {
  out << "{session_id:" << c.session_id << ", crvn_account_id:" << c.crvn_account_id << ", rngseed:" << c.rngseed
      << ", version:" << c.version << ", locale:" << c.locale << ", region:" << c.region
      << ", igr_mode:" << (c.igr_mode ? 1 : 0) << ", screen_width:" << c.screen_width
      << ", screen_height:" << c.screen_height << "}";
  return out;
}

}  // namespace cva::analytics
