/*
 * Numbers paths from 1 upwards so that different spellings of one path share a number. FindNumber
 * tries the exact text first, then the key NormalKey builds through the File module, and stores
 * the number under the text as passed, so that the next lookup of it skips normalizing. One mutex
 * guards both maps and the counter.
 */
#include "core/Inode.h"

#include <cctype>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "core/File.h"
#include "core/Module.h"

namespace Kobrinth::Inode {
namespace {

struct Maps {
    std::unordered_map<std::string, uint32_t> byPath;
    std::unordered_map<std::string, uint32_t> byNormal;
};

Maps* g_maps = nullptr;
// Not reset by ShutdownModule, so a path seen after a shutdown gets a new number, not one handed
// out before.
uint32_t g_last = 0;

std::string NormalKey(const char* path) {
    std::vector<char> abs(4096);
    std::string key;
    // Grows the buffer when the absolute path does not fit.
    while (true) {
        if (Kobrinth::File::GetAbsolutePath(path, abs.data(), static_cast<uint32_t>(abs.size()), 0)) {
            key = abs.data();
            break;
        }
        // Any other error, or a buffer already past 16 MiB, falls back to the path as given, which
        // is still lower-cased below. Sizes go 4096, 16384 and so on, so the last try has 64 MiB.
        if (Kobrinth::File::GetLastError() != 8 || abs.size() > (1u << 24)) {
            key = path;
            break;
        }
        abs.resize(abs.size() * 4);
    }
    for (char& c : key) {
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        if (c == '\\') c = '/';
    }
    return key;
}

}  // namespace

Kobrinth::Lock::Mutex& GetMutex() {
    static Kobrinth::Lock::Mutex* mutex = new Kobrinth::Lock::Mutex;  // lives to exit
    return *mutex;
}

void InitializeModule() {
    System::TakeUse("Kobrinth::Inode");
    System::SetModuleShutdown("Kobrinth::Inode", &ShutdownModule);
    GetMutex();
    System::AddModuleDependency("Kobrinth::File", "Kobrinth::Inode");
    System::AddModuleDependency("Kobrinth::Inode", "Kobrinth::Memory");
}

void ShutdownModule() {
    std::lock_guard<Kobrinth::Lock::Mutex> hold(GetMutex());
    delete g_maps;
    g_maps = nullptr;
}

uint32_t FindNumber(const char* path) {
    if (!path) return 0;
    std::lock_guard<Kobrinth::Lock::Mutex> hold(GetMutex());
    if (!g_maps) g_maps = new Maps;
    auto it = g_maps->byPath.find(path);
    if (it != g_maps->byPath.end()) return it->second;
    const std::string key = NormalKey(path);
    auto nt = g_maps->byNormal.find(key);
    uint32_t number;
    if (nt != g_maps->byNormal.end()) {
        number = nt->second;
    } else {
        number = ++g_last;
        g_maps->byNormal.emplace(key, number);
    }
    g_maps->byPath.emplace(path, number);
    return number;
}

}  // namespace Kobrinth::Inode
