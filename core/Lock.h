#pragma once
// Synchronisation and lifetime primitives of the core: atomic counters,
// once-only initialisation, reference counting, the recursive mutex and the
// auto-reset event.

#include "core/Atomic.h"
#include "core/Event.h"
#include "core/Mutex.h"
#include "core/RefCounted.h"
