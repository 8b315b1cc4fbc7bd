/*
 * Implements the log mutex with a boost::mutex, held behind a pointer so that the header needs no
 * Boost include.
 */
#include "log/Mutex.h"

#include <boost/thread/mutex.hpp>

namespace crvn::log {

struct LogMutex::Impl {
    boost::mutex mutex;
};

LogMutex::LogMutex() : impl_(new Impl()) {}

LogMutex::~LogMutex() { delete impl_; }

void LogMutex::Lock() { impl_->mutex.lock(); }

void LogMutex::Unlock() { impl_->mutex.unlock(); }

Mutex* CreateMutex() { return new LogMutex(); }

void DestroyMutex(Mutex* mutex) { delete mutex; }

}  // namespace crvn::log
