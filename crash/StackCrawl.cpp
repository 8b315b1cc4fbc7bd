// The stack crawl's symbolizer (see StackCrawl.h): the loaded image of an
// address, the symbol tables read from image files and debug files, the
// demangler child on its pseudo-terminal, the core's frame text.
// Not for a crashed process: it allocates (the table, the name pool,
// paths), holds one recursive mutex, maps files and starts a child program.
// The crash capture's fatal path never calls it (the crash report names its
// frames from the module list, ModuleLookup.cpp); the core's debug reports,
// whose header says they allocate and lock, do (DebugReporter.cpp).
#include "crash/StackCrawl.h"

#include "core/StackCapture.h"

#include <elf.h>
#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <link.h>
#include <poll.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <memory>
#include <mutex>
#include <set>
#include <utility>
#include <vector>

#include "platform/FileStatus.h"
#include "platform/MappedFile.h"
#include "platform/RawSystem.h"

namespace System_StackCrawl {
namespace {

constexpr size_t kPoolBlock = 65536;
std::atomic<int> g_readTimeoutMs{2000};

struct State {
  std::recursive_mutex mutex;
  std::vector<std::pair<uintptr_t, const char*>> table;  // sorted by address
  std::set<std::pair<std::string, uintptr_t>> loaded;    // (image, segment start)
  std::vector<std::unique_ptr<char[]>> pool;
  size_t fill = kPoolBlock;
  int demangler = -1;
  pid_t child = -1;
  std::string program = "/usr/bin/c++filt";
  int starts = 0;
  // Where debug files are looked for by build id: the build's own folder
  // (the bundles ship their programs stripped), then the system's.
  std::vector<std::string> debugRoots = {
#ifdef KOB_DEBUG_INFO_DIR
      KOB_DEBUG_INFO_DIR,
#endif
      "/usr/lib/debug"};
};

State& GetState() {
  static State* state = new State;  // process-wide, never freed
  return *state;
}

// Closing the master hangs the child's terminal up; the child is then ended
// and waited for, so that none is left behind.
void CloseChannel(State& state) {
  if (state.demangler >= 0) close(state.demangler);
  state.demangler = -1;
  if (state.child > 0) {
    kill(state.child, SIGKILL);
    while (waitpid(state.child, nullptr, 0) < 0 && errno == EINTR) {
    }
  }
  state.child = -1;
}

struct FindContext {
  uintptr_t address;
  ImageSegment* out;
  bool found;
};

int FindVisit(dl_phdr_info* info, size_t, void* data) {
  FindContext& context = *static_cast<FindContext*>(data);
  int index = 0;
  for (int i = 0; i < info->dlpi_phnum; ++i) {
    const ElfW(Phdr)& header = info->dlpi_phdr[i];
    if (header.p_type != PT_LOAD) continue;
    const uintptr_t start = info->dlpi_addr + header.p_vaddr;
    if (context.address >= start && context.address < start + header.p_memsz) {
      char path[PATH_MAX];
      const char* name = info->dlpi_name;
      if (!name || !name[0]) {
        if (Kobrinth::Platform::Raw::ReadLink("/proc/self/exe", path, sizeof path) <= 0) return 1;
        name = path;
      }
      const std::string real = Kobrinth::Platform::RealPath(name);
      context.out->header = info->dlpi_addr;
      context.out->path = real.empty() ? std::string(name) : real;
      context.out->segmentName = "LOAD" + std::to_string(index);
      context.out->segmentStart = start;
      context.out->segmentSize = header.p_memsz;
      context.out->fileAddress = header.p_vaddr;
      context.found = true;
      return 1;
    }
    ++index;
  }
  return 0;
}

// A checked view of the mapped file.
struct FileView {
  const uint8_t* data = nullptr;
  size_t size = 0;
  bool Holds(uint64_t offset, uint64_t length) const { return offset <= size && length <= size - offset; }
};

// The segment's symbols read from the image's bytes, every offset, count
// and name checked against the file.
bool ReadSymbols(const FileView& file, const ImageSegment& segment,
                 std::vector<std::pair<uintptr_t, const char*>>* added) {
  if (!file.Holds(0, sizeof(ElfW(Ehdr)))) return false;
  ElfW(Ehdr) header;
  memcpy(&header, file.data, sizeof header);
  if (memcmp(header.e_ident, ELFMAG, SELFMAG) != 0 || header.e_ident[EI_CLASS] != ELFCLASS64 ||
      header.e_ident[EI_DATA] != ELFDATA2LSB)
    return false;
#if defined(__x86_64__)
  if (header.e_machine != EM_X86_64) return false;
#endif
  if (header.e_shnum == 0 || header.e_shentsize != sizeof(ElfW(Shdr))) return false;
  if (!file.Holds(header.e_shoff, uint64_t(header.e_shnum) * sizeof(ElfW(Shdr)))) return false;
  if (segment.segmentSize == 0) return false;
  auto section = [&](size_t index) {
    ElfW(Shdr) s;
    memcpy(&s, file.data + header.e_shoff + index * sizeof(ElfW(Shdr)), sizeof s);
    return s;
  };
  const uintptr_t first = segment.segmentStart;
  const uintptr_t last = segment.segmentStart + segment.segmentSize - 1;
  for (size_t i = 0; i < header.e_shnum; ++i) {
    const ElfW(Shdr) symbols = section(i);
    if (symbols.sh_type != SHT_SYMTAB && symbols.sh_type != SHT_DYNSYM) continue;
    if (symbols.sh_entsize != sizeof(ElfW(Sym)) || !file.Holds(symbols.sh_offset, symbols.sh_size)) continue;
    if (symbols.sh_link >= header.e_shnum) continue;
    const ElfW(Shdr) strings = section(symbols.sh_link);
    if (strings.sh_type != SHT_STRTAB || !file.Holds(strings.sh_offset, strings.sh_size) || strings.sh_size == 0)
      continue;
    const char* table = reinterpret_cast<const char*>(file.data + strings.sh_offset);
    const size_t count = symbols.sh_size / sizeof(ElfW(Sym));
    for (size_t k = 0; k < count; ++k) {
      ElfW(Sym) symbol;
      memcpy(&symbol, file.data + symbols.sh_offset + k * sizeof(ElfW(Sym)), sizeof symbol);
      if (symbol.st_name == 0 || symbol.st_name >= strings.sh_size) continue;
      if (ELF64_ST_TYPE(symbol.st_info) != STT_FUNC || symbol.st_shndx == SHN_UNDEF) continue;
      const char* name = table + symbol.st_name;
      const void* end = memchr(name, 0, strings.sh_size - symbol.st_name);
      if (!end || !name[0]) continue;  // a name must end inside its table
      const uintptr_t address = symbol.st_value - segment.fileAddress + segment.segmentStart;
      if (address < first || address >= last) continue;  // the last address is the end marker's
      added->emplace_back(address, name);
    }
  }
  added->emplace_back(last, nullptr);  // the segment's end marker
  std::sort(added->begin(), added->end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  added->erase(
      std::unique(added->begin(), added->end(), [](const auto& a, const auto& b) { return a.first == b.first; }),
      added->end());
  return true;
}

// Whether the image carries its own symbol table (a stripped one has only
// the dynamic symbols).
bool HasSymbolTable(const FileView& file) {
  if (!file.Holds(0, sizeof(ElfW(Ehdr)))) return false;
  ElfW(Ehdr) header;
  memcpy(&header, file.data, sizeof header);
  if (memcmp(header.e_ident, ELFMAG, SELFMAG) != 0 || header.e_ident[EI_CLASS] != ELFCLASS64 ||
      header.e_shentsize != sizeof(ElfW(Shdr)) ||
      !file.Holds(header.e_shoff, uint64_t(header.e_shnum) * sizeof(ElfW(Shdr))))
    return false;
  for (size_t i = 0; i < header.e_shnum; ++i) {
    ElfW(Shdr) section;
    memcpy(&section, file.data + header.e_shoff + i * sizeof(ElfW(Shdr)), sizeof section);
    if (section.sh_type == SHT_SYMTAB && section.sh_size > 0) return true;
  }
  return false;
}

// The GNU build id of the image as lower-case hex ("" when it has none).
std::string BuildIdOf(const FileView& file) {
  if (!file.Holds(0, sizeof(ElfW(Ehdr)))) return std::string();
  ElfW(Ehdr) header;
  memcpy(&header, file.data, sizeof header);
  if (header.e_shentsize != sizeof(ElfW(Shdr)) ||
      !file.Holds(header.e_shoff, uint64_t(header.e_shnum) * sizeof(ElfW(Shdr))))
    return std::string();
  for (size_t i = 0; i < header.e_shnum; ++i) {
    ElfW(Shdr) section;
    memcpy(&section, file.data + header.e_shoff + i * sizeof(ElfW(Shdr)), sizeof section);
    if (section.sh_type != SHT_NOTE || !file.Holds(section.sh_offset, section.sh_size)) continue;
    uint64_t at = 0;
    while (at + sizeof(ElfW(Nhdr)) <= section.sh_size) {
      ElfW(Nhdr) note;
      memcpy(&note, file.data + section.sh_offset + at, sizeof note);
      const uint64_t nameAt = at + sizeof note;
      const uint64_t descAt = nameAt + ((uint64_t(note.n_namesz) + 3) & ~uint64_t(3));
      const uint64_t next = descAt + ((uint64_t(note.n_descsz) + 3) & ~uint64_t(3));
      if (next > section.sh_size) break;
      if (note.n_type == NT_GNU_BUILD_ID && note.n_namesz == 4 &&
          memcmp(file.data + section.sh_offset + nameAt, "GNU", 4) == 0 && note.n_descsz > 0 && note.n_descsz <= 64) {
        static const char kHex[] = "0123456789abcdef";
        std::string id;
        for (uint32_t k = 0; k < note.n_descsz; ++k) {
          const uint8_t byte = file.data[section.sh_offset + descAt + k];
          id += kHex[byte >> 4];
          id += kHex[byte & 15];
        }
        return id;
      }
      at = next;
    }
  }
  return std::string();
}

using Kobrinth::Platform::MappedFile;

std::string DebugFileForBuildId(const std::string& id) {
  if (id.size() < 3) return std::string();
  std::vector<std::string> roots;
  {
    std::lock_guard<std::recursive_mutex> lock(GetState().mutex);
    roots = GetState().debugRoots;
  }
  for (const std::string& root : roots) {
    const std::string path = root + "/.build-id/" + id.substr(0, 2) + "/" + id.substr(2) + ".debug";
    if (Kobrinth::Platform::IsRegularFile(path)) return path;
  }
  return std::string();
}

bool AddSymbols(const FileView& file, const ImageSegment& segment) {
  std::vector<std::pair<uintptr_t, const char*>> added;
  if (!ReadSymbols(file, segment, &added)) return false;
  for (auto& entry : added)
    if (entry.second) entry.second = InternString(entry.second);
  auto& all = GetState().table;
  auto place = std::lower_bound(all.begin(), all.end(), segment.segmentStart,
                                [](const auto& entry, uintptr_t a) { return entry.first < a; });
  all.insert(place, added.begin(), added.end());
  return true;
}

bool Demangle(State& state, const char* mangled, char* name, size_t nameSize) {
  if (state.demangler < 0) {
    state.demangler = CreatePseudoTTY(state.program.c_str(), nullptr, 0);
    if (state.demangler < 0) return false;
    ++state.starts;
  }
  char line[8192];
  if (!WriteLine(state.demangler, mangled) || !WriteLine(state.demangler, "\n") ||
      !ReadLine(state.demangler, line, sizeof line)) {
    CloseChannel(state);
    return false;
  }
  char* feed = strchr(line, '\n');
  if (feed) *feed = 0;
  if (!line[0]) return false;
  snprintf(name, nameSize, "%s", line);
  return true;
}

}  // namespace

const char* InternString(const char* text) {
  State& state = GetState();
  std::lock_guard<std::recursive_mutex> lock(state.mutex);
  const size_t length = strlen(text) + 1;
  if (length > kPoolBlock) {
    // Longer than a block: a block of its own.
    std::unique_ptr<char[]> block(new char[length]);
    memcpy(block.get(), text, length);
    const char* copy = block.get();
    // Kept before the block being filled.
    state.pool.insert(state.pool.empty() ? state.pool.end() : state.pool.end() - 1, std::move(block));
    if (state.pool.size() == 1) state.fill = kPoolBlock;
    return copy;
  }
  if (state.pool.empty() || kPoolBlock - state.fill < length) {
    state.pool.emplace_back(new char[kPoolBlock]);
    state.fill = 0;
  }
  char* copy = state.pool.back().get() + state.fill;
  memcpy(copy, text, length);
  state.fill += length;
  return copy;
}

bool FindImageForAddress(uintptr_t address, ImageSegment* out) {
  FindContext context{address, out, false};
  dl_iterate_phdr(FindVisit, &context);
  return context.found;
}

bool LoadImageSymbols(const ImageSegment& segment) {
  const MappedFile image(segment.path, 4096);
  if (!image.data) return false;
  std::lock_guard<std::recursive_mutex> lock(GetState().mutex);
  const FileView view{image.data, image.size};
  // A stripped image keeps its symbol table in a debug file found by its
  // build id; the same addresses hold there.
  if (!HasSymbolTable(view)) {
    const std::string debugPath = DebugFileForBuildId(BuildIdOf(view));
    if (!debugPath.empty()) {
      const MappedFile debug(debugPath, 0);
      if (debug.data && HasSymbolTable(FileView{debug.data, debug.size}) &&
          BuildIdOf(FileView{debug.data, debug.size}) == BuildIdOf(view) &&
          AddSymbols(FileView{debug.data, debug.size}, segment))
        return true;
    }
  }
  return AddSymbols(view, segment);
}

std::string DebugFileFor(const std::string& imagePath) {
  const MappedFile image(imagePath, 0);
  if (!image.data) return std::string();
  return DebugFileForBuildId(BuildIdOf(FileView{image.data, image.size}));
}

void SetDebugRoots(const std::vector<std::string>& roots) {
  State& state = GetState();
  std::lock_guard<std::recursive_mutex> lock(state.mutex);
  state.debugRoots = roots;
}

std::vector<std::string> DebugRoots() {
  State& state = GetState();
  std::lock_guard<std::recursive_mutex> lock(state.mutex);
  return state.debugRoots;
}

bool ReadSegmentSymbols(const uint8_t* data, size_t size, const ImageSegment& segment,
                        std::vector<std::pair<uintptr_t, std::string>>* out) {
  std::vector<std::pair<uintptr_t, const char*>> read;
  if (!data || !out || !ReadSymbols(FileView{data, size}, segment, &read)) return false;
  out->clear();
  for (const auto& entry : read) out->emplace_back(entry.first, entry.second ? entry.second : "");
  return true;
}

bool LookupSymbol(uintptr_t address, char* buffer, size_t size) {
  State& state = GetState();
  std::lock_guard<std::recursive_mutex> lock(state.mutex);
  auto after = std::upper_bound(state.table.begin(), state.table.end(), address,
                                [](uintptr_t a, const auto& entry) { return a < entry.first; });
  if (after == state.table.begin()) return false;
  const auto& entry = *(after - 1);
  if (!entry.second || !entry.second[0]) return false;
  snprintf(buffer, size, "%s + %d", entry.second, static_cast<int>(address - entry.first));
  return true;
}

void SymbolizeAddress(uintptr_t address, char* name, size_t nameSize, uint32_t* offset, char* module, size_t moduleSize,
                      uint32_t* extra) {
  if (!name || nameSize == 0) return;
  name[0] = 0;
  if (module && moduleSize) module[0] = 0;
  State& state = GetState();
  std::lock_guard<std::recursive_mutex> lock(state.mutex);
  ImageSegment segment;
  if (!FindImageForAddress(address, &segment) || segment.path.empty()) {
    if (extra) *extra = 0;
    return;
  }
  char text[8192];
  if (!LookupSymbol(address, text, sizeof text)) {
    // Each segment is read once: a second miss stays a miss.
    const auto key = std::make_pair(segment.path, segment.segmentStart);
    const bool fresh = state.loaded.insert(key).second;
    if (!fresh || !LoadImageSymbols(segment) || !LookupSymbol(address, text, sizeof text)) {
      if (offset) *offset = 0;
      if (extra) *extra = 0;
      return;
    }
  }
  // "name + distance": the distance after the last "+" at index 2 or later.
  char* plus = nullptr;
  for (size_t i = strlen(text); i-- > 2;) {
    if (text[i] == '+') {
      plus = text + i;
      break;
    }
  }
  if (plus) {
    if (offset) *offset = static_cast<uint32_t>(strtoul(plus + 1, nullptr, 10));
    if (plus > text && plus[-1] == ' ')
      plus[-1] = 0;
    else
      *plus = 0;
  }
  if (!Demangle(state, text, name, nameSize)) snprintf(name, nameSize, "%s", text);
}

int CreatePseudoTTY(const char* program, const char* const* arguments, int count) {
  if (!program || !Kobrinth::Platform::IsRegularFile(program)) return -1;
  // Every descriptor is made close-on-exec when it is made, so that no
  // child started meanwhile by another thread inherits the terminal.
  const int master = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
  if (master < 0) return -1;
  char terminal[128];
  if (grantpt(master) != 0 || unlockpt(master) != 0 || ptsname_r(master, terminal, sizeof terminal) != 0) {
    close(master);
    return -1;
  }
  const int slave = open(terminal, O_RDWR | O_NOCTTY | O_CLOEXEC);
  if (slave < 0) {
    close(master);
    return -1;
  }
  struct termios mode;
  if (tcgetattr(slave, &mode) == 0) {
    mode.c_oflag &= ~static_cast<tcflag_t>(ONLCR);
    mode.c_lflag &= ~static_cast<tcflag_t>(ECHO);
    tcsetattr(slave, TCSANOW, &mode);
  }
  const int null = open("/dev/null", O_WRONLY | O_CLOEXEC);
  // Made before the fork: the child of a threaded process only makes
  // system calls until it runs the program.
  char* argv[6] = {const_cast<char*>(program)};
  int argc = 1;
  for (int i = 0; i < count && i < 4 && arguments; ++i) argv[argc++] = const_cast<char*>(arguments[i]);
  argv[argc] = nullptr;
  const pid_t pid = fork();
  if (pid < 0) {
    fprintf(stderr, "System_StackCrawl::CreatePseudoTTY: *** unable to fork for %s\n", program);
    close(master);
    close(slave);
    if (null >= 0) close(null);
    return -1;
  }
  if (pid == 0) {
    // The child keeps only its terminal end: it becomes the terminal's
    // session leader, so it sees the hang-up when the master closes (when
    // the crawl closes the channel or this process ends).
    setsid();
    ioctl(slave, TIOCSCTTY, 0);
    dup2(slave, 0);
    dup2(slave, 1);
    dup2(null >= 0 ? null : slave, 2);
    if (syscall(SYS_close_range, 3u, ~0u, 0u) != 0) {
      for (int fd = 3; fd < 65536; ++fd) close(fd);
    }
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
    signal(SIGHUP, SIG_DFL);
    signal(SIGPIPE, SIG_DFL);
    signal(SIGTERM, SIG_DFL);
    execv(program, argv);
    _exit(0);
  }
  close(slave);
  if (null >= 0) close(null);
  GetState().child = pid;
  return master;
}

bool WriteLine(int fd, const char* text) {
  const size_t length = strlen(text);
  if (write(fd, text, length) != static_cast<ssize_t>(length)) {
    fprintf(stderr, "System_StackCrawl::WriteLine: *** unable to write to file descriptor\n");
    return false;
  }
  return true;
}

bool ReadLine(int fd, char* buffer, size_t size) {
  size_t stored = 0;
  bool full = false;
  for (;;) {
    pollfd ready{fd, POLLIN, 0};
    const int polled = poll(&ready, 1, g_readTimeoutMs.load());
    if (polled < 0 && errno == EINTR) continue;
    char c = 0;
    const ssize_t n = polled > 0 ? read(fd, &c, 1) : -1;
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      fprintf(stderr, "System_StackCrawl::ReadLine: *** unable to read from file descriptor\n");
      if (size) buffer[0] = 0;
      return false;
    }
    if (c == '\n') break;
    if (c == 0) continue;
    // A longer line is read to its end, so that the next answer starts clean.
    if (size >= 3 && stored < size - 2)
      buffer[stored++] = c;
    else
      full = true;
  }
  (void)full;
  if (size >= 2) {
    buffer[stored] = '\n';
    buffer[stored + 1] = 0;
  } else if (size == 1) {
    buffer[0] = 0;
  }
  return true;
}

void SymbolizeFrameText(void* address, char* buffer, size_t size) {
  if (!buffer || size == 0) return;
  char name[8192];
  uint32_t offset = 0;
  SymbolizeAddress(reinterpret_cast<uintptr_t>(address), name, sizeof name, &offset, nullptr, 0, nullptr);
  if (name[0])
    snprintf(buffer, size, "%s + %u", name, offset);
  else
    Kobrinth::Debug::FormatRawFrame(address, buffer, size);
}

void InstallAsCoreSymbolizer() {
  Kobrinth::Debug::StackCrawl crawl;
  crawl.symbolize = &SymbolizeFrameText;  // the core's own capture stays
  Kobrinth::Debug::SetStackCrawl(crawl);
}

void SetReadTimeoutMs(int milliseconds) { g_readTimeoutMs.store(milliseconds); }

void SetDemanglerPath(const std::string& path) {
  State& state = GetState();
  std::lock_guard<std::recursive_mutex> lock(state.mutex);
  CloseChannel(state);
  state.program = path;
}

void Cleanup() {
  State& state = GetState();
  std::lock_guard<std::recursive_mutex> lock(state.mutex);
  CloseChannel(state);
  state.table.clear();
  state.table.shrink_to_fit();
  state.loaded.clear();
  state.pool.clear();
  state.fill = kPoolBlock;
}

int DemanglerChild() {
  State& state = GetState();
  std::lock_guard<std::recursive_mutex> lock(state.mutex);
  return state.demangler >= 0 ? static_cast<int>(state.child) : -1;
}

int DemanglerStarts() {
  State& state = GetState();
  std::lock_guard<std::recursive_mutex> lock(state.mutex);
  return state.starts;
}

}  // namespace System_StackCrawl
