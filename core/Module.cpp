/*
 * Keeps a registry of modules in static tables and shuts down those with no uses left. GetModule
 * finds a record by the hash of its name or appends a new one, and the other by-name calls go
 * through it. A use count adds up direct uses and dependent modules, so one GiveBackUse can set
 * off a chain of shutdowns. GlobalUse and ModuleUse tie a use to an object's lifetime.
 */
#include "core/Module.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace Kobrinth::System {
namespace {

struct HashSlot {
    uint32_t hash;  // 0 = empty
    uint16_t module;
};

// Zero-filled static storage: usable before any constructor has run.
HashSlot g_slots[kHashSlots];
uint32_t g_usedSlots;
Module g_modules[kMaxModules];
uint32_t g_moduleCount;
char g_names[kNamePoolSize];
uint32_t g_namesUsed;
DependencyLink g_links[kMaxDependencyLinks];
uint32_t g_linksUsed;

void EmptyShutdown() {}

// The tables are sized far beyond this program's needs; running out is a
// programming error, and overrunning a table would corrupt the registry.
[[noreturn]] void Exhausted(const char* what, const char* name) {
    std::fprintf(stderr, "Kobrinth::System: module registry out of %s (module \"%s\")\n", what, name ? name : "");
    std::abort();
}

}  // namespace

uint32_t HashModuleName(const char* name) {
    uint32_t h = 16777619u;
    if (name) {
        for (const unsigned char* p = reinterpret_cast<const unsigned char*>(name); *p; ++p) {
            h ^= *p;
            h *= 16777619u;
        }
    }
    // A slot hash of 0 means empty, so a name hashing to 0 could not be found again.
    return h == 0 ? 1 : h;
}

Module* GetModule(const char* name) {
    const uint32_t h = HashModuleName(name);
    uint32_t slot = h & (kHashSlots - 1);
    for (uint32_t probes = 0; probes < kHashSlots; ++probes) {
        if (g_slots[slot].hash == h) return &g_modules[g_slots[slot].module];
        // Slots are not emptied once filled, so the first empty one on the probe path proves that
        // the hash is unregistered.
        if (g_slots[slot].hash == 0) break;
        slot = (slot + 1) & (kHashSlots - 1);
    }
    if (g_usedSlots >= kHashSlots || g_moduleCount >= kMaxModules) Exhausted("module records", name);
    const char* text = name ? name : "";
    const size_t len = std::strlen(text) + 1;
    if (len > kNamePoolSize - g_namesUsed) Exhausted("name space", name);
    char* stored = g_names + g_namesUsed;
    std::memcpy(stored, text, len);
    g_namesUsed += static_cast<uint32_t>(len);

    Module& m = g_modules[g_moduleCount];
    m.name = stored;
    m.index = static_cast<uint16_t>(g_moduleCount);
    m.useCount = 0;
    m.shutdown = &EmptyShutdown;
    m.dependencyCount = 0;
    m.dependencies = nullptr;
    ++g_moduleCount;

    g_slots[slot].hash = h;
    g_slots[slot].module = m.index;
    ++g_usedSlots;
    return &m;
}

void AddModuleDependency(Module* a, Module* b) {
    if (!a || !b) return;
    // tail points at the link to fill, either the list head or the last node's next, so an empty
    // list needs no special case.
    DependencyLink** tail = &a->dependencies;
    for (DependencyLink* l = a->dependencies; l; l = l->next) {
        if (l->module == b->index) return;
        tail = &l->next;
    }
    if (g_linksUsed >= kMaxDependencyLinks) Exhausted("dependency links", a->name);
    DependencyLink* node = &g_links[g_linksUsed++];
    node->module = b->index;
    node->next = nullptr;
    *tail = node;
    ++a->dependencyCount;
    ++b->useCount;
}

void AddModuleDependency(const char* a, const char* b) {
    Module* ma = GetModule(a);
    Module* mb = GetModule(b);
    AddModuleDependency(ma, mb);
}

// Null is replaced because ShutdownModules takes a null pointer as already shut down and would
// skip the module, leaving its dependencies in use.
void SetModuleShutdown(const char* name, ShutdownFunction fn) { GetModule(name)->shutdown = fn ? fn : &EmptyShutdown; }

void TakeUse(const char* name) { ++GetModule(name)->useCount; }

void GiveBackUse(const char* name) {
    --GetModule(name)->useCount;
    ShutdownModules();
}

void ShutdownModules() {
    // One pass may not be enough: if a module in slot 40 depends on one in slot 10, the latter's
    // count drops after its slot was passed, and the next pass picks it up.
    bool worked = true;
    while (worked) {
        worked = false;
        for (uint32_t slot = 0; slot < kHashSlots; ++slot) {
            if (g_slots[slot].hash == 0) continue;
            Module& m = g_modules[g_slots[slot].module];
            if (!m.shutdown || m.useCount > 0) continue;
            // Cleared before the call, so a shutdown that re-enters the registry
            // cannot run itself twice.
            ShutdownFunction fn = m.shutdown;
            m.shutdown = nullptr;
            fn();
            // The dependencies lose their use after fn returns, so this module's use still holds
            // them up while its shutdown runs.
            for (DependencyLink* l = m.dependencies; l; l = l->next) --g_modules[l->module].useCount;
            m.dependencyCount = 0;
            m.dependencies = nullptr;
            worked = true;
        }
    }
}

}  // namespace Kobrinth::System

namespace Kobrinth::Using {

GlobalUse::GlobalUse() : name_("Kobrinth::Using::GlobalUse") {
    System::TakeUse(name_);
    System::AddModuleDependency(name_, "Kobrinth::File");
    System::AddModuleDependency(name_, "Kobrinth::Memory");
}

GlobalUse::~GlobalUse() { System::GiveBackUse(name_); }

// The name pointer is kept, not the text, and the destructor looks the module up by it again, so
// the string must outlive the object.
ModuleUse::ModuleUse(const char* name, System::ShutdownFunction shutdown, bool installShutdown) : name_(name) {
    System::TakeUse(name_);
    if (installShutdown) System::SetModuleShutdown(name_, shutdown);
}

ModuleUse::~ModuleUse() { System::GiveBackUse(name_); }

}  // namespace Kobrinth::Using
