#pragma once
// The process-wide list of sinks and the switch that enables logging.
//
// The registry is made on first use (by a statement, AddSink or RemoveSink)
// and lives until the process ends; RemoveAllSinks empties it but keeps it,
// so threads that still log meanwhile find a valid, empty registry.  Every
// entry is handed to every sink synchronously in the logging thread, under
// the registry's (non-recursive) lock.

#include "log/Entry.h"
#include "log/Sink.h"

namespace crvn::log {

// Sets the enabled flag (false at start).  While it is clear, statements use
// no thread state.
void Enable();

// Whether the enabled flag is set.
bool IsEnabled();

// Takes ownership of `sink`: calls its Start (outside the lock, also when the
// sink is already listed), then appends it unless the list already holds it.
void AddSink(Sink* sink);

// When listed: calls the sink's Stop, then moves the last sink into its place
// (the order of the others changes).  Ownership returns to the caller; an
// absent sink changes nothing.
void RemoveSink(Sink* sink);

// Does nothing unless logging is enabled.  Otherwise clears the flag, then,
// under the lock, stops and deletes every sink in list order and empties the
// list.  The registry itself stays usable.
void RemoveAllSinks();

// Hands one entry to every sink's Log in list order, in the calling thread.
// An exception of a sink releases the lock and passes to the caller; the
// remaining sinks do not see that entry.
void DispatchEntry(const Entry& entry);

// RemoveAllSinks, then frees the calling thread's time-stamp and thread-name
// buffers and its thread state.
void Shutdown();

}  // namespace crvn::log
