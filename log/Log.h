#pragma once
// The application log: sources, statements, the sink registry and the sinks.

#include "log/DebugSink.h"
#include "log/Entry.h"
#include "log/FileSink.h"
#include "log/Level.h"
#include "log/LineFormat.h"
#include "log/LogFiles.h"
#include "log/Message.h"
#include "log/NullSink.h"
#include "log/SinkRegistry.h"
#include "log/Source.h"
#include "log/StreamSink.h"
#include "log/ThreadedSink.h"
