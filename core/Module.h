#pragma once
// Module registry: named modules with use counts, dependencies and one
// shutdown function each, plus the global-use objects that hold a module up
// while the process runs.
//
// The registry lives in fixed-size, zero-filled static tables, so it works
// before and after every other service of the core.  It has no lock: modules
// are registered, used and shut down from start-up and exit code on one
// thread at a time.  None of these calls blocks or fails visibly; going past
// a table's capacity stops the process with a message on standard error
// (the tables are far larger than this program needs).

#include <cstdint>

namespace Kobrinth::System {

using ShutdownFunction = void (*)();

// One node of a module's dependency list (taken from a pool of 128 nodes
// that are never given back).
struct DependencyLink {
    uint16_t module;  // index of the module depended on
    DependencyLink* next;
};

struct Module {
    const char* name;  // in the registry's name pool
    uint16_t index;    // own position in the module array
    int16_t useCount;
    ShutdownFunction shutdown;  // null once it has run
    uint16_t dependencyCount;
    DependencyLink* dependencies;
};

constexpr uint32_t kMaxModules = 32;
constexpr uint32_t kHashSlots = 64;
constexpr uint32_t kMaxDependencyLinks = 128;
constexpr uint32_t kNamePoolSize = 1024;

// 32-bit hash of a module name (FNV-1 with the prime as start value; 0
// becomes 1).  Modules are identified by this hash alone.
uint32_t HashModuleName(const char* name);

// The module's record; naming an unknown module registers it (use count 0,
// no dependencies, an empty shutdown function).
Module* GetModule(const char* name);

// Records that a depends on b: b gains a use while a is up.  Recording the
// same dependency twice changes nothing.
void AddModuleDependency(Module* a, Module* b);
void AddModuleDependency(const char* a, const char* b);

// Installs the module's shutdown function (null stands for "nothing to do").
void SetModuleShutdown(const char* name, ShutdownFunction fn);

// Adds one use to / removes one use from the named module.  GiveBackUse
// then runs ShutdownModules.
void TakeUse(const char* name);
void GiveBackUse(const char* name);

// Shuts down, once each, every module whose use count is 0 or less, in
// passes over the hash slots until a pass does nothing; a module's
// dependencies lose their use when it shuts down, so a module always shuts
// down after the modules that depend on it.
void ShutdownModules();

}  // namespace Kobrinth::System

namespace Kobrinth::Using {

// Static object that takes a use of the module "Kobrinth::Using::GlobalUse"
// (which depends on "Kobrinth::File" and "Kobrinth::Memory") and gives it
// back when destroyed.
class GlobalUse {
public:
    GlobalUse();
    ~GlobalUse();
    GlobalUse(const GlobalUse&) = delete;
    GlobalUse& operator=(const GlobalUse&) = delete;

    const char* Name() const { return name_; }

private:
    const char* name_;
};

// A use of any named module: the constructor takes the use and, when given,
// installs the shutdown function; the destructor gives the use back.  The
// libraries above the core build their global uses on it.
class ModuleUse {
public:
    explicit ModuleUse(const char* name, System::ShutdownFunction shutdown = nullptr, bool installShutdown = false);
    ~ModuleUse();
    ModuleUse(const ModuleUse&) = delete;
    ModuleUse& operator=(const ModuleUse&) = delete;

    const char* Name() const { return name_; }

private:
    const char* name_;
};

}  // namespace Kobrinth::Using
