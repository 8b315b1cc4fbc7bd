/*
 * Writes formatted text and raw bytes to log files picked by a channel number and a file name.
 * Each public call that touches files or channel settings goes through Lock, which starts the log
 * on first use, takes the one mutex and makes sure the channel exists; a write then finds or opens
 * the file's slot and stamps the time. Settings a channel leaves at null or zero come from channel
 * 0. A background thread closes files that have been open or idle too long, and the next write
 * opens them again. Shutdown is final: it ends the thread, closes the files, and later calls are
 * refused.
 */
#include "core/ChannelLog.h"

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "core/Atomic.h"
#include "core/File.h"
#include "core/Module.h"
#include "core/Mutex.h"
#include "core/Path.h"
#include "core/Process.h"
#include "core/String.h"
#include "core/Thread.h"
#include "core/Time.h"
#include "platform/FileControl.h"
#include "platform/ThreadName.h"

namespace Kobrinth::Log {
namespace {

constexpr uint32_t kInitialChannels = 6;
constexpr uint32_t kPathSize = 1024;
constexpr uint32_t kFolderSize = 512;
constexpr uint32_t kBannerSize = 4096;
constexpr uint32_t kCallbackTextSize = 1024;
constexpr uint32_t kHousekeepingSleepMs = 100;
constexpr uint64_t kHousekeepingPeriodMs = 5000;
constexpr uint32_t kHousekeepingStackSize = 65536;

// One known file name and, while it is open, its stream. Closing a file keeps the name and
// bannerWritten, so a reopened file is recognised and does not get the start banner twice.
struct Slot {
    std::string name;  // empty: unused
    std::string path;
    FILE* stream = nullptr;
    uint32_t channel = 0;
    uint64_t openTime = 0;
    uint64_t lastWrite = 0;
    uint8_t bannerWritten = 0;
    uint8_t raw = 0;
};

struct LogState {
    std::atomic<int32_t> state{0};  // 0 not started, 1 running, -1 shut down
    Time::Timestamp startTime = 0;
    Slot slots[kSlotCount];
    std::vector<ChannelConfig> channels;
    // Made once and never destroyed: a caller that races Shutdown still
    // finds a valid mutex, and then the shut-down state under it.
    Lock::Mutex* mutex = nullptr;
    Thread::ThreadRecord* thread = nullptr;
    std::atomic<uint8_t> running{0};
    std::atomic<uint8_t> threadFinished{0};
};

// Allocated and never deleted, so code that logs while static objects are being destroyed at exit
// still finds a live state.
LogState& State() {
    static LogState* state = new LogState();
    return *state;
}

constinit Lock::OnceFlag gStartOnce;
std::atomic<Callback> gCallback{nullptr};

// ---- texts ---------------------------------------------------------------

void MachineName(char* out, size_t size) {
    // One byte less than the buffer is offered, because gethostname need not terminate a name it
    // had to cut.
    char name[256] = {0};
    if (gethostname(name, sizeof name - 1) != 0 || name[0] == '\0') {
        std::snprintf(out, size, "%s", "<unknown>");
        return;
    }
    name[255] = '\0';
    std::snprintf(out, size, "%s", name);
}

// A banner block: a rule, the headline, the machine's name, a rule; from
// malloc (null when there is no memory).
char* FramedBanner(const char* headline) {
    char machine[256];
    MachineName(machine, sizeof machine);
    char* text = static_cast<char*>(std::malloc(kBannerSize));
    if (!text) return nullptr;
    std::snprintf(text, kBannerSize,
                  "\n#-----------------------------------------------------------\n"
                  "# %s\n"
                  "# system: %s\n"
                  "#-----------------------------------------------------------\n",
                  headline, machine);
    return text;
}

char* StartBanner() {
    Time::Calendar cal;
    Time::ToCalendar(State().startTime, cal);
    char headline[128];
    // Dividing nanoseconds by 100000 leaves four digits: 123456789 becomes 1234, a tenth of a
    // millisecond per step.
    std::snprintf(headline, sizeof headline, "System started at %04d-%02d-%02d %02d:%02d:%02d.%04d", cal.year,
                  cal.month, cal.day, cal.hour, cal.minute, cal.second, cal.nanoseconds / 100000);
    return FramedBanner(headline);
}

char* DateBanner() {
    Time::Calendar cal;
    Time::ToCalendar(Time::Now(), cal);
    char headline[64];
    std::snprintf(headline, sizeof headline, "%04d-%02d-%02d", cal.year, cal.month, cal.day);
    return FramedBanner(headline);
}

// Takes over the banner's text and frees it, so a banner function set from outside must also
// return memory from malloc, or null for no banner.
void WriteBanner(FILE* stream, BannerFunction banner) {
    if (!banner) return;
    char* text = banner();
    if (!text) return;
    std::fputs(text, stream);
    std::free(text);
}

void WritePrefix(FILE* stream) {
    Time::Calendar cal;
    Time::ToCalendar(Time::Now(), cal);
    std::fprintf(stream, "%02d:%02d:%02d.%04d ", cal.hour, cal.minute, cal.second, cal.nanoseconds / 100000);
}

char* DuplicateText(const char* text) {
    if (!text) return nullptr;
    const size_t n = std::strlen(text) + 1;
    char* copy = static_cast<char*>(std::malloc(n));
    if (copy) std::memcpy(copy, text, n);
    return copy;
}

// ---- channels (all under the mutex) ---------------------------------------

void FillDefaultChannels(std::vector<ChannelConfig>& channels) {
    // Fills indexes 0 to 4, which kInitialChannels guarantees to exist; channel 5 keeps the
    // defaults of ChannelConfig itself.
    ChannelConfig& c0 = channels[0];
    c0.openMode = "a";
    c0.startBanner = &StartBanner;
    c0.dateBanner = &DateBanner;
    c0.disabled = 0;
    c0.noPrefix = 0;
    c0.maxOpenTimeMs = 30000;
    c0.maxIdleTimeMs = 15000;
    char folder[kPathSize] = {0};
    if (Process::GetApplicationDirectory(folder, sizeof folder)) {
        for (char* p = folder; *p; ++p) {
            if (*p == '\\') *p = '/';
        }
        c0.folder = DuplicateText(folder);
    }
    // Has to come after channel 0 is complete, since Assign takes a snapshot; the lines below then
    // change single channels.
    for (uint32_t i = 1; i <= 4; ++i) channels[i].Assign(c0);
    // 0 would mean channel 0's limit, so 1 ms is the shortest a channel can ask for: such a file
    // is closed by practically the next sweep.
    channels[1].maxOpenTimeMs = 1;
    channels[2].maxOpenTimeMs = 1;
    channels[3].disabled = 1;
}

// The defaults are filled in only when the list is empty, so growing it later keeps settings
// already made. Growing can move the elements, so a reference to a channel must not be held across
// this call.
void EnsureChannel(uint32_t channel) {
    auto& channels = State().channels;
    if (channels.empty()) {
        channels.resize(channel + 1 > kInitialChannels ? channel + 1 : kInitialChannels, ChannelConfig{});
        FillDefaultChannels(channels);
    } else if (channel >= channels.size()) {
        channels.resize(channel + 1, ChannelConfig{});
    }
}

const ChannelConfig& Channel(uint32_t channel) { return State().channels[channel]; }
const ChannelConfig& Channel0() { return State().channels[0]; }

// These lookups index the list directly, so EnsureChannel must have run for the channel under the
// same lock.
const char* EffectiveMode(uint32_t ch) { return Channel(ch).openMode ? Channel(ch).openMode : Channel0().openMode; }
BannerFunction EffectiveStartBanner(uint32_t ch) {
    return Channel(ch).startBanner ? Channel(ch).startBanner : Channel0().startBanner;
}
BannerFunction EffectiveDateBanner(uint32_t ch) {
    return Channel(ch).dateBanner ? Channel(ch).dateBanner : Channel0().dateBanner;
}
// Unlike the settings that fall back, these two flags are combined: setting one on channel 0
// applies it to every channel, and no channel can opt out.
bool IsDisabled(uint32_t ch) { return Channel(ch).disabled || Channel0().disabled; }
bool HasNoPrefix(uint32_t ch) { return Channel(ch).noPrefix || Channel0().noPrefix; }
uint32_t EffectiveMaxOpen(uint32_t ch) {
    return Channel(ch).maxOpenTimeMs ? Channel(ch).maxOpenTimeMs : Channel0().maxOpenTimeMs;
}
uint32_t EffectiveMaxIdle(uint32_t ch) {
    return Channel(ch).maxIdleTimeMs ? Channel(ch).maxIdleTimeMs : Channel0().maxIdleTimeMs;
}

// ---- files (all under the mutex) ------------------------------------------

void CloseSlot(Slot& slot) {
    if (slot.stream) {
        std::fclose(slot.stream);
        slot.stream = nullptr;
    }
}

void CloseDueFiles() {
    LogState& s = State();
    // The limits below read channel 0, which does not exist until a call has filled the list.
    if (s.channels.empty()) return;
    const uint64_t now = Time::GetTimeMs();
    for (Slot& slot : s.slots) {
        if (!slot.stream) continue;
        const uint32_t ch = slot.channel < s.channels.size() ? slot.channel : 0;
        const uint32_t openFor = static_cast<uint32_t>(now - slot.openTime);
        const uint32_t idleFor = static_cast<uint32_t>(now - slot.lastWrite);
        // With the defaults of 30000 and 15000, a file last written 16 s ago is closed however
        // recently it was opened, and a busy one is closed after 30 s.
        if (openFor > EffectiveMaxOpen(ch) || idleFor > EffectiveMaxIdle(ch)) {
            CloseSlot(slot);
        }
    }
}

// Looks for the name first, then for an unused slot, and only then recycles one. It returns a slot
// in every case, and the stream of a recycled slot is closed, so the caller goes on to open its
// own file.
Slot& FindSlot(const char* name) {
    LogState& s = State();
    for (Slot& slot : s.slots) {
        if (!slot.name.empty() && slot.name == name) return slot;
    }
    for (Slot& slot : s.slots) {
        if (slot.name.empty()) return slot;
    }
    // The least recently written slot, preferring one without an open file.
    Slot* oldest = nullptr;
    for (Slot& slot : s.slots) {
        if (!slot.stream && (!oldest || slot.lastWrite < oldest->lastWrite)) oldest = &slot;
    }
    if (!oldest) {
        for (Slot& slot : s.slots) {
            if (!oldest || slot.lastWrite < oldest->lastWrite) oldest = &slot;
        }
        // Every slot has an open file at this point, so the one written longest ago gives its file
        // up.
        CloseSlot(*oldest);
    }
    return *oldest;
}

// Appends the file part, expanding "%%", "%Y" (start date YYMMDD) and "%T"
// (start date and time YYMMDD-hhmmss); any other "%x" writes nothing.  Stops
// 20 bytes before the end of the buffer.
void AppendFilePart(std::string& path, const char* file) {
    Time::Calendar start;
    Time::ToCalendar(State().startTime, start);
    const size_t limit = kPathSize - 20;
    for (const char* p = file; *p && path.size() < limit; ++p) {
        if (*p != '%') {
            path += *p;
            continue;
        }
        // A '%' at the very end reads the terminator here; the break below then stops the loop
        // before it steps past the string.
        const char code = *++p;
        char text[32] = {0};
        if (code == '%') {
            text[0] = '%';
        } else if (code == 'Y') {
            // A start on 7 March 2024 gives "240307". It is the start date, not today's, so the
            // name stays the same for the whole run.
            std::snprintf(text, sizeof text, "%02d%02d%02d", start.year % 100, start.month, start.day);
        } else if (code == 'T') {
            std::snprintf(text, sizeof text, "%02d%02d%02d-%02d%02d%02d", start.year % 100, start.month, start.day,
                          start.hour, start.minute, start.second);
        }
        path.append(text, std::min(std::strlen(text), limit - path.size()));
        if (code == '\0') break;
    }
}

// Builds the full path from the channel folder, the directory in the name and the expanded file
// part. Codes with '%' work only in the file part; the directory is taken literally. An absolute
// name ignores the channel folders.
std::string MakePath(uint32_t ch, const char* name) {
    std::string copy(name);
    for (char& c : copy) {
        if (c == '\\') c = '/';
    }
    const size_t slash = copy.rfind('/');
    const bool hasDirectory = slash != std::string::npos;
    const std::string directory = hasDirectory ? copy.substr(0, slash) : std::string();
    const std::string file = hasDirectory ? copy.substr(slash + 1) : copy;

    std::string path;
    const char* own = Channel(ch).folder;
    const char* base0 = Channel0().folder;
    if (!(hasDirectory && File::IsAbsolutePath(copy.c_str())) && (own || base0)) {
        char folder[kFolderSize] = {0};
        // A relative folder is placed behind channel 0's absolute one; an absolute folder, or one
        // without such a base, stands alone.
        if (own && base0 && ch != 0 && File::IsAbsolutePath(base0) && !File::IsAbsolutePath(own)) {
            String::Append(folder, base0, kFolderSize);
            String::Append(folder, own, kFolderSize);
        } else {
            String::Append(folder, own ? own : base0, kFolderSize);
        }
        path = folder;
        // A folder set without its final separator still names a folder.
        if (!path.empty() && path.back() != '/' && path.back() != '\\') path += '/';
    }
    if (hasDirectory) {
        path += directory;
        path += '/';
        // Done only for a name that carries a directory; for a plain file name nothing is created
        // here, so the channel folder must already exist.
        File::CreateDirectory(path.c_str(), 1, 1);
    }
    AppendFilePart(path, file.c_str());
    if (path.size() > kPathSize - 1) path.resize(kPathSize - 1);
    char native[kPathSize];
    Posix::MakeNativePath(path.c_str(), native, sizeof native);
    return native;
}

// The slot of a name with its file open, or null when the file cannot be
// opened (the write is dropped; the next one tries again).
Slot* OpenFile(uint32_t ch, const char* name, bool raw) {
    Slot& slot = FindSlot(name);
    if (slot.stream) {
        // Raw bytes and text use different open modes, so a switch between Print and Write on one
        // name closes the file and opens it again.
        if (slot.raw == static_cast<uint8_t>(raw)) return &slot;
        CloseSlot(slot);
    }
    const std::string path = MakePath(ch, name);
    const uint64_t now = Time::GetTimeMs();
    // Filled in before the open is tried: after a failure the slot keeps its name with a null
    // stream, and the next write to that name comes back to it.
    slot.name = name;
    slot.path = path;
    slot.openTime = now;
    slot.lastWrite = now;
    slot.channel = ch;
    slot.raw = raw;

    const char* mode = raw ? "ab" : EffectiveMode(ch);
    if (!mode) mode = "a";
    bool isNew = true;
    if (mode[0] == 'a') {
        // Must run before the real open, because append mode creates a missing file and the
        // difference would be lost.
        if (FILE* probe = std::fopen(path.c_str(), "r")) {
            isNew = false;
            std::fclose(probe);
        }
    }
    // The channel folder is open to every user: never write through a link
    // somebody planted at the name.
    slot.stream = Kobrinth::Platform::OpenOwnedStream(path.c_str(), mode);
    if (!slot.stream) return nullptr;
    // The first successful open of a slot writes the start banner. Later ones write the date
    // banner only if the file counts as new, for instance when "%s" names lead to a file that was
    // deleted meanwhile.
    if (!slot.bannerWritten) {
        WriteBanner(slot.stream, EffectiveStartBanner(ch));
        slot.bannerWritten = 1;
    } else if (isNew) {
        WriteBanner(slot.stream, EffectiveDateBanner(ch));
    }
    return &slot;
}

// ---- start and housekeeping -----------------------------------------------

int32_t Housekeeping(void*) {
    // The record stays unnamed; tools see this one by the system's name.
    Platform::NameCurrentThread("Channel Log");
    LogState& s = State();
    uint64_t last = Time::GetTimeMs();
    while (s.state.load() == 1) {
        // The short sleep bounds how long Shutdown waits for this thread, while the longer period
        // keeps the sweeps rare.
        Thread::Sleep(kHousekeepingSleepMs);
        if (Time::GetTimeMs() - last > kHousekeepingPeriodMs) {
            // Fails once Shutdown has begun; the loop condition then ends the thread.
            if (Log::Lock(kDefaultChannel)) {
                CloseDueFiles();
                Log::Unlock();
            }
            last = Time::GetTimeMs();
        }
    }
    s.threadFinished.store(1);
    return 0;
}

int StartLog(uintptr_t) {
    LogState& s = State();
    s.startTime = Time::Now();
    // Created before the state is checked: a caller already past the first test in Lock goes on to
    // use the mutex even if Shutdown came first.
    s.mutex = new Lock::Mutex();
    int32_t notStarted = 0;
    if (!s.state.compare_exchange_strong(notStarted, 1)) return 0;  // shut down first
    s.running.store(1);
    // Without the thread the log still works and only the periodic sweep is missing;
    // CloseIdleFiles does the same job on request.
    if (!Thread::Create(&Housekeeping, nullptr, &s.thread, "", 0, kHousekeepingStackSize)) {
        s.thread = nullptr;
        s.running.store(0);
    }
    return 0;
}

}  // namespace

// Gives this channel its own copy of the folder text. The member-wise copy briefly shares the
// other channel's pointer, and the last line replaces it; if it stayed shared, Shutdown would free
// the same block twice.
void ChannelConfig::Assign(const ChannelConfig& other) {
    if (this == &other) return;
    char* folderCopy = DuplicateText(other.folder);
    std::free(folder);
    *this = other;
    folder = folderCopy;
}

void RegisterModule() {
    System::TakeUse("Kobrinth::Log");
    System::SetModuleShutdown("Kobrinth::Log", &Shutdown);
    System::AddModuleDependency("Kobrinth::Log", "Kobrinth::Time");
}

void ReleaseModule() { System::GiveBackUse("Kobrinth::Log"); }

// Returns true with the mutex held, and the caller must then call Unlock; after false nothing is
// held and Unlock must not be called.
bool Lock(uint32_t channel) {
    LogState& s = State();
    if (s.state.load() < 0) return false;
    Lock::CallOnce(&gStartOnce, &StartLog, 0);
    s.mutex->lock();
    // Shutdown may have finished while this thread waited for the mutex. Without this second test
    // the emptied channel list would be filled again.
    if (s.state.load() < 0) {
        s.mutex->unlock();
        return false;
    }
    try {
        EnsureChannel(channel);
    } catch (...) {
        // A channel number too large to hold: refused like a shut-down log.
        s.mutex->unlock();
        return false;
    }
    return true;
}

void Unlock() { State().mutex->unlock(); }

void VPrint(uint32_t channel, const char* fileName, const char* format, va_list args) {
    if (!fileName || !*fileName || !format) return;
    if (!Log::Lock(channel)) return;
    if (!IsDisabled(channel)) {
        if (channel == kCallbackChannel) {
            // Read once into a local, so a concurrent SetCallback(nullptr) cannot clear it between
            // the test and the call. The callback runs with the log's mutex held and gets at most
            // 1023 characters.
            if (Callback callback = gCallback.load()) {
                char text[kCallbackTextSize];
                std::vsnprintf(text, sizeof text, format, args);
                callback(fileName, text);
            }
        } else if (Slot* slot = OpenFile(channel, fileName, false)) {
            if (!HasNoPrefix(channel)) WritePrefix(slot->stream);
            std::vfprintf(slot->stream, format, args);
            slot->lastWrite = Time::GetTimeMs();
        }
    }
    Log::Unlock();
}

void Print(uint32_t channel, const char* fileName, const char* format, ...) {
    va_list args;
    va_start(args, format);
    VPrint(channel, fileName, format, args);
    va_end(args);
}

// Writes the bytes without a time prefix. The callback channel takes text only, so bytes sent
// there are dropped; a count of 0 still opens the file.
void Write(uint32_t channel, const char* fileName, const void* bytes, uint32_t count) {
    if (!fileName || !*fileName || (!bytes && count)) return;
    if (!Log::Lock(channel)) return;
    if (!IsDisabled(channel) && channel != kCallbackChannel) {
        if (Slot* slot = OpenFile(channel, fileName, true)) {
            std::fwrite(bytes, 1, count, slot->stream);
            slot->lastWrite = Time::GetTimeMs();
        }
    }
    Log::Unlock();
}

// Takes no lock, so it works before the log starts; a print that has already read the old pointer
// may still call it after this returns.
void SetCallback(Callback callback) { gCallback.store(callback); }

void SetChannelConfig(uint32_t channel, uint32_t field, uintptr_t value) {
    if (!Log::Lock(channel)) return;
    // Lock has just grown the list to include this channel, so the index is valid.
    ChannelConfig& c = State().channels[channel];
    switch (field) {
        // Only the pointer is kept, so the mode text must live as long as the log uses it; the
        // folder below is copied. A file already open keeps its mode and path until it is opened
        // again.
        case kFieldOpenMode: c.openMode = reinterpret_cast<const char*>(value); break;
        case kFieldStartBanner: c.startBanner = reinterpret_cast<BannerFunction>(value); break;
        case kFieldDateBanner: c.dateBanner = reinterpret_cast<BannerFunction>(value); break;
        case kFieldDisabled: c.disabled = value ? 1 : 0; break;
        case kFieldNoPrefix: c.noPrefix = value ? 1 : 0; break;
        case kFieldMaxOpenTime: c.maxOpenTimeMs = static_cast<uint32_t>(value); break;
        case kFieldMaxIdleTime: c.maxIdleTimeMs = static_cast<uint32_t>(value); break;
        case kFieldFolder: {
            // Copied before the old text is freed, so the value may point to the current folder.
            // Null removes the channel's own folder and brings channel 0's back into use.
            char* copy = DuplicateText(reinterpret_cast<const char*>(value));
            std::free(c.folder);
            c.folder = copy;
            break;
        }
        default: break;
    }
    Log::Unlock();
}

void CloseIdleFiles() {
    if (!Log::Lock(kDefaultChannel)) return;
    CloseDueFiles();
    Log::Unlock();
}

void CloseAllFiles() {
    if (!Log::Lock(kDefaultChannel)) return;
    for (Slot& slot : State().slots) CloseSlot(slot);
    Log::Unlock();
}

void Shutdown() {
    LogState& s = State();
    int32_t running = 1;
    // Only one caller can move the state from 1 to -1, so the teardown below runs once; this also
    // makes Lock refuse new work and tells the thread to stop.
    if (!s.state.compare_exchange_strong(running, -1)) {
        // Never started: later calls are refused all the same.
        int32_t idle = 0;
        s.state.compare_exchange_strong(idle, -1);
        return;
    }
    // The wait comes before the mutex is taken, because the thread may need that mutex to finish a
    // sweep; waiting with it held would deadlock.
    if (s.thread) {
        Thread::Wait(s.thread);
        Thread::Close(s.thread);
        s.thread = nullptr;
    }
    s.running.store(0);
    // A write in progress finishes before the files close.
    s.mutex->lock();
    for (Slot& slot : s.slots) {
        CloseSlot(slot);
        slot.name.clear();
        slot.path.clear();
    }
    for (ChannelConfig& c : s.channels) {
        std::free(c.folder);
        c.folder = nullptr;
    }
    // The list stays empty from here on, since Lock refuses a shut-down log before it reaches
    // EnsureChannel.
    s.channels.clear();
    s.channels.shrink_to_fit();
    s.mutex->unlock();
}

}  // namespace Kobrinth::Log
