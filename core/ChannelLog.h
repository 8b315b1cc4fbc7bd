#pragma once
// The core's channel log: printf-style text written to named log files
// through numbered channels.
//
// A channel is a set of settings (open mode, banners, time prefix, folder,
// time limits); the file name picks one of 16 open-file slots.  Files are
// opened on demand, each line is prefixed with the UTC time of day, a file is
// introduced by a banner, and a housekeeping thread (started with the log)
// closes files that have been open or idle too long.
//
// Every call blocks while another thread holds the log's (recursive) mutex
// and while the file is written.  Nothing is reported to the caller: a file
// that cannot be opened, a disabled channel, and every call after Shutdown
// drop the text silently.

#include <cstdarg>
#include <cstdint>

namespace Kobrinth::Log {

// Returns a newly allocated (malloc) text that the log frees.
using BannerFunction = char* (*)();

// Receives the texts of channel 4 (file name, text).
using Callback = void (*)(const char* name, const char* text);

// The settings of one channel.  A field that is zero or none falls back to
// channel 0's; the two flags count as set when either the channel's or
// channel 0's is set.
struct ChannelConfig {
    const char* openMode;  // such as "a"; not owned
    BannerFunction startBanner;
    BannerFunction dateBanner;
    uint8_t disabled;
    uint8_t noPrefix;
    uint32_t maxOpenTimeMs;
    uint32_t maxIdleTimeMs;
    char* folder;  // owned; the base of relative names

    // Copies every field and duplicates the folder; a copy onto itself does nothing.
    void Assign(const ChannelConfig& other);
};

// The standard channels.
inline constexpr uint32_t kDefaultChannel = 0;   // the settings the others fall back to
inline constexpr uint32_t kDisabledChannel = 3;  // drops its writes
inline constexpr uint32_t kCallbackChannel = 4;  // hands its text to the callback

// The field numbers of SetChannelConfig.
enum ChannelField : uint32_t {
    kFieldOpenMode = 0,     // value: const char* (kept, not copied)
    kFieldStartBanner = 1,  // value: BannerFunction
    kFieldDateBanner = 2,   // value: BannerFunction
    kFieldDisabled = 3,     // value: 0 or 1
    kFieldNoPrefix = 4,     // value: 0 or 1
    kFieldMaxOpenTime = 5,  // value: milliseconds
    kFieldMaxIdleTime = 6,  // value: milliseconds
    kFieldFolder = 7,       // value: const char* (copied; null clears it)
};

// The number of open-file slots.
inline constexpr uint32_t kSlotCount = 16;

// Registers the module "Kobrinth::Log" with one use, Shutdown as its
// shutdown function and a dependency on "Kobrinth::Time".  ReleaseModule
// gives the use back (the module registry then runs Shutdown).  The pair is
// the core start-up's log step.
void RegisterModule();
void ReleaseModule();

// False once the log is shut down.  Otherwise starts the log on first use,
// takes its mutex, makes sure the channel exists and returns true with the
// mutex held; Unlock releases it.
bool Lock(uint32_t channel);
void Unlock();

// Formats and writes text to the named file through the channel (callers end
// their formats with "\n"; nothing is added).  Channel 4 hands the text (at
// most 1023 bytes) to the callback instead, when one is set.
void Print(uint32_t channel, const char* fileName, const char* format, ...) __attribute__((format(printf, 3, 4)));
void VPrint(uint32_t channel, const char* fileName, const char* format, va_list args);

// Writes raw bytes (no prefix) to the named file; channel 4 is refused.
void Write(uint32_t channel, const char* fileName, const void* bytes, uint32_t count);

// Sets the callback of channel 4 (null: none).
void SetCallback(Callback callback);

// Sets one field of a channel's settings (see ChannelField), under the lock.
void SetChannelConfig(uint32_t channel, uint32_t field, uintptr_t value);

// Closes, under the lock, every open file that has been open longer than its
// channel's maximum open time or idle longer than its maximum idle time: the
// housekeeping thread's pass, which it makes every 5 seconds.
void CloseIdleFiles();

// Closes every open file, under the lock.  The next write reopens it.
void CloseAllFiles();

// Stops the housekeeping thread, lets a write in progress finish, closes
// every file and frees the settings.  Every later call does nothing.
void Shutdown();

}  // namespace Kobrinth::Log
