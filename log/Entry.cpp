/*
 * Takes the thread name at construction, so a reused entry keeps it.
 */
#include "log/Entry.h"

#include "log/LineFormat.h"

namespace crvn::log {

Entry::Entry() : thread(CurrentThreadName()) {}

}  // namespace crvn::log
