/*
 * Turns the numeric codes of the "BTS" and "AGT" domains into code texts, localized messages, help
 * links and log output. ErrorDomains::Init builds one ErrorTable per built-in table and keeps them
 * in a map behind a shared mutex. A message lookup finds the code's index, follows the offset at
 * that index in the current locale block and copies the text out under the lock; the details are
 * filled in afterwards. Without Init, or after Shutdown, messages come back empty, while code
 * texts need no table and still work.
 */
#include "bootstrapper/ErrorMessages.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <memory>
#include <shared_mutex>
#include <vector>

#include "bootstrapper/Localization.h"
#include "bootstrapper/Settings.h"

namespace Bootstrapper {

namespace generated {
// The tables built from resources/errors (generated/bootstrapper/ErrorTables.cpp).
extern const uint8_t kAgtErrorTable[];
extern const size_t kAgtErrorTableSize;
extern const uint8_t kBtsErrorTable[];
extern const size_t kBtsErrorTableSize;
}  // namespace generated

namespace {

// Assembled byte by byte, so the table needs no alignment and reads the same on any host byte
// order. The casts come before the shifts because a top byte of 0x80 or more, shifted by 24 as a
// plain int, would not fit.
uint32_t ReadU32(const uint8_t* at) {
  return static_cast<uint32_t>(at[0]) | (static_cast<uint32_t>(at[1]) << 8) | (static_cast<uint32_t>(at[2]) << 16) |
         (static_cast<uint32_t>(at[3]) << 24);
}

}  // namespace

// ---------------------------------------------------------------------------
// ErrorTable

ErrorTable::ErrorTable(const uint8_t* table, size_t size) : table_(table), size_(size) {
  // Each early return leaves directory_ null and both counts zero, so FindBlock finds nothing and
  // lookups answer null. The bounds are tested by dividing the remaining size, since multiplying
  // an untrusted count could overflow.
  if (!table_ || size_ < 12) return;
  uint32_t locales = ReadU32(table_ + 4);
  uint32_t codes = ReadU32(table_ + 8);
  // The code list and the locale directory must lie inside the table.
  if (codes > (size_ - 12) / 4) return;
  // Header of 12 bytes, then 4 per code: with 3 codes the directory starts at byte 24.
  size_t directory = 12 + 4 * static_cast<size_t>(codes);
  if (locales > (size_ - directory) / 8) return;
  localeCount_ = locales;
  codeCount_ = codes;
  directory_ = table_ + directory;
  // The index stored here is also the code's place in the offset array of every locale block, so
  // one map serves all locales.
  for (uint32_t i = 0; i < codes; ++i) codeMap_[ReadU32(table_ + 12 + 4 * i)] = static_cast<int32_t>(i);
  block_.store(FindBlock("enUS"));
}

const uint8_t* ErrorTable::FindBlock(const char* tag) const {
  if (!tag || !directory_) return nullptr;
  for (uint32_t i = 0; i < localeCount_; ++i) {
    const char* entry = reinterpret_cast<const char*>(directory_ + 8 * i);
    // A byte comparison of the first four characters that stops at the end
    // of the wanted tag, so a shorter tag matches nothing.
    bool match = true;
    for (int c = 0; c < 4; ++c) {
      if (tag[c] == '\0' || tag[c] != entry[c]) {
        match = false;
        break;
      }
    }
    if (!match) continue;
    // The offset counts from the start of the table. The test below compares it with size_ before
    // subtracting, so the unsigned difference cannot wrap.
    uint32_t offset = ReadU32(directory_ + 8 * i + 4);
    // The block's offset array must lie inside the table.
    if (offset > size_ || (size_ - offset) / 4 < codeCount_) return nullptr;
    return table_ + offset;
  }
  return nullptr;
}

// A failed search keeps the earlier selection; this is how a locale without a column stays on
// "enUS" after construction.
bool ErrorTable::SetLocale(const char* tag) {
  const uint8_t* block = FindBlock(tag);
  if (!block) return false;
  block_.store(block);
  return true;
}

const char* ErrorTable::GetString(uint32_t code, const char* tag) const {
  // The atomic is loaded once, so the offset and the text come from the same block even if another
  // thread switches the locale meanwhile.
  const uint8_t* block = tag ? FindBlock(tag) : block_.load();
  if (!block) return nullptr;
  auto it = codeMap_.find(code);
  if (it == codeMap_.end()) return nullptr;
  size_t blockStart = static_cast<size_t>(block - table_);
  // This read needs no check of its own: FindBlock has made sure that the whole offset array fits.
  // The offset found is relative to the block, not to the table.
  uint32_t offset = ReadU32(block + 4 * static_cast<size_t>(it->second));
  if (offset >= size_ - blockStart) return nullptr;
  const char* message = reinterpret_cast<const char*>(block + offset);
  // A terminator must follow before the table ends, because callers read the result as a C string.
  if (!std::memchr(message, '\0', size_ - blockStart - offset)) return nullptr;
  return message;
}

// ---------------------------------------------------------------------------
// Domains

const ErrorTableData* GetErrorDomainRegistry() {
  static const ErrorTableData registry[] = {
      {"AGT", generated::kAgtErrorTable, generated::kAgtErrorTableSize},
      {"BTS", generated::kBtsErrorTable, generated::kBtsErrorTableSize},
      {nullptr, nullptr, 0},
  };
  return registry;
}

namespace {

struct Domains {
  std::shared_mutex mutex;  // exclusive for Init and Shutdown, shared for readers
  std::map<std::string, std::unique_ptr<ErrorTable>> tables;
  std::string locale;
};

// Allocated once and never deleted, so threads or static destructors still running at program exit
// find the mutex and the map alive.
Domains& GetDomains() {
  static Domains* domains = new Domains();
  return *domains;
}

}  // namespace

namespace ErrorDomains {

void Init() {
  const ErrorTableData* registry = GetErrorDomainRegistry();
  if (!registry[0].domain) return;
  // Fetched before the lock is taken, so no foreign code runs while the domains are locked.
  std::string locale = Localization::GetLocale();
  Domains& domains = GetDomains();
  std::unique_lock<std::shared_mutex> lock(domains.mutex);
  domains.locale = locale;
  for (const ErrorTableData* entry = registry; entry->domain; ++entry) {
    auto table = std::make_unique<ErrorTable>(entry->data, entry->size);
    table->SetLocale(locale.c_str());
    // A repeated Init destroys the previous table here, which is why it needs the exclusive lock.
    domains.tables[entry->domain] = std::move(table);
  }
}

void SetLocale(const std::string& locale) {
  Domains& domains = GetDomains();
  // A shared lock is enough: the map stays as it is and only each table's atomic block pointer
  // changes.
  std::shared_lock<std::shared_mutex> lock(domains.mutex);
  for (auto& [name, table] : domains.tables) table->SetLocale(locale.c_str());
}

void Shutdown() {
  Domains& domains = GetDomains();
  std::unique_lock<std::shared_mutex> lock(domains.mutex);
  domains.tables.clear();
}

// The map keeps ownership; the pointer is good until Shutdown or another Init destroys the table.
const ErrorTable* Find(const std::string& domain) {
  Domains& domains = GetDomains();
  std::shared_lock<std::shared_mutex> lock(domains.mutex);
  auto it = domains.tables.find(domain);
  return it == domains.tables.end() ? nullptr : it->second.get();
}

}  // namespace ErrorDomains

namespace {

// The message of a code in the domain's current locale, copied under the
// domain lock (so Shutdown cannot pull the table away meanwhile).
bool LookUp(const char* domain, uint32_t code, std::string& out) {
  Domains& domains = GetDomains();
  std::shared_lock<std::shared_mutex> lock(domains.mutex);
  auto it = domains.tables.find(domain);
  if (it == domains.tables.end()) return false;
  const char* message = it->second->GetString(code);
  if (!message) return false;
  out = message;
  return true;
}

bool HasDomain(const char* domain) {
  Domains& domains = GetDomains();
  std::shared_lock<std::shared_mutex> lock(domains.mutex);
  return domains.tables.count(domain) != 0;
}

}  // namespace

// ---------------------------------------------------------------------------
// Codes and messages

bool FormatErrorCode(const char* product, const char* domain, uint32_t code, char* buffer, size_t size) {
  if (!buffer || size < 18) return false;
  if (!product) product = "";
  if (!domain) domain = "";
  // "%3s" sets a minimum width, not a maximum, so longer parts must be refused to keep the text at
  // 3 + 3 + 3 + 8 = 17 characters. The 18th byte copied below is the terminator.
  if (std::strlen(product) > 3 || std::strlen(domain) > 3) return false;
  char text[32];
  std::snprintf(text, sizeof(text), "KOB%3s%3s%08X", product, domain, code);
  std::memcpy(buffer, text, 18);
  return true;
}

std::string FormatDomainErrorCode(const char* domain, uint32_t code) {
  char buffer[18];
  if (!FormatErrorCode("CRV", domain, code, buffer, sizeof(buffer))) return "";
  return buffer;
}

std::string GetBootstrapperErrorCodeText(int32_t code) {
  // The cast keeps the bit pattern, so -1 reads KOBCRVBTSFFFFFFFF.
  return FormatDomainErrorCode("BTS", static_cast<uint32_t>(code));
}
std::string GetAgentErrorCodeText(int32_t code) { return FormatDomainErrorCode("AGT", static_cast<uint32_t>(code)); }

std::string GetBootstrapperErrorMessage(int32_t code, const ErrorDetails& details) {
  std::string message;
  if (!LookUp("BTS", static_cast<uint32_t>(code), message)) return "";
  ReplacePlaceholders(message, details);
  return message;
}

std::string GetAgentErrorMessage(int32_t code, const ErrorDetails& details) {
  // Tells "tables not loaded", which gives an empty message, from "code without a text", which
  // goes on to the fallback. The caller's details are not used in the fallback: code 2600 passes
  // on just error_code=2600.
  if (!HasDomain("AGT")) return "";
  std::string message;
  if (LookUp("AGT", static_cast<uint32_t>(code), message)) {
    ReplacePlaceholders(message, details);
    return message;
  }
  ErrorDetails codeOnly;
  codeOnly["error_code"] = std::to_string(code);
  return GetBootstrapperErrorMessage(Errors::kUnknownAgentError, codeOnly);
}

std::string FormatSpaceNeeded(uint64_t bytes) {
  // Counts tenths of a megabyte (100000 bytes) and rounds up after dividing, so no sum can
  // overflow. 57312345 bytes give 573 + 1 = 574, shown as "57.4 MB"; a single byte gives "0.1 MB".
  const uint64_t tenths = bytes / 100000 + (bytes % 100000 != 0 ? 1 : 0);
  return std::to_string(tenths / 10) + "." + std::to_string(tenths % 10) + " MB";
}

bool ReplacePlaceholders(std::string& message, const ErrorDetails& details) {
  // depth[i]: how many substitutions put byte i of the message there.
  std::vector<uint8_t> depth(message.size(), 0);
  // The order of names decides what nests: with a="{b}" and b="x", "{a}" becomes "{b}" and then
  // "x". With b="{a}" instead, the inserted "{a}" stays, as the turn of a is over.
  for (const auto& [name, value] : details) {
    const std::string opening = "{" + name;
    size_t position = 0;
    for (;;) {
      size_t hit = message.find(opening, position);
      if (hit == std::string::npos) break;
      size_t after = hit + opening.size();
      if (after >= message.size()) break;
      size_t end = 0;
      if (message[after] == '}') {
        end = after + 1;
      } else if (message.compare(after, 7, ":bytes}") == 0) {
        end = after + 7;
      } else if (message.compare(after, 5, ":bps}") == 0) {
        end = after + 5;
      } else {
        // The opening was only the start of a longer name or of another suffix, as "{file" is in
        // "{filename}"; the search goes on behind it.
        position = after;
        continue;
      }
      uint8_t level = 0;
      // A placeholder can be pieced together from bytes of different depths, so the deepest one
      // counts.
      for (size_t i = hit; i < end; ++i) level = std::max(level, depth[i]);
      if (level >= kMaxPlaceholderDepth || message.size() - (end - hit) + value.size() > kMaxMessageLength) {
        position = after;  // left as it stands
        continue;
      }
      message.replace(hit, end - hit, value);
      // depth must change in step with message, or later positions would read the level of the
      // wrong bytes.
      depth.erase(depth.begin() + static_cast<std::ptrdiff_t>(hit), depth.begin() + static_cast<std::ptrdiff_t>(end));
      depth.insert(depth.begin() + static_cast<std::ptrdiff_t>(hit), value.size(), static_cast<uint8_t>(level + 1));
      // Skipping the inserted value keeps a value that contains its own placeholder from being
      // replaced endlessly.
      position = hit + value.size();
    }
  }
  return true;
}

std::string MakeErrorUrl(const std::string& locale, const std::string& codeText) {
  return Settings::Instance().GetRedirectServiceUrl() + "/App/" + locale + "/setup/error/" + codeText;
}

void WriteErrorDetails(std::ostream& out, const ErrorDetails& details) {
  out << "{";
  bool first = true;
  for (const auto& [name, value] : details) {
    if (!first) out << ",";
    out << name << "=" << value;
    first = false;
  }
  out << "}";
}

std::ostream& operator<<(std::ostream& out, const BootstrapperException& e) {
  // The marker alone is not enough: with an Agent code of 0 the exception prints as a bootstrapper
  // error.
  if (e.code == kAgentErrorMarker && e.agentCode != 0) {
    out << "AgentException(code=" << GetAgentErrorCodeText(e.agentCode);
  } else {
    out << "BootstrapperException(code=" << GetBootstrapperErrorCodeText(e.code);
  }
  out << ", details=";
  WriteErrorDetails(out, e.details);
  return out << ")";
}

// The wrapper struct selects this overload; a bare int32_t would print as a decimal number.
std::ostream& operator<<(std::ostream& out, BootstrapperErrorCode code) {
  return out << GetBootstrapperErrorCodeText(code.code);
}

std::ostream& operator<<(std::ostream& out, AgentErrorCode code) { return out << GetAgentErrorCodeText(code.code); }

}  // namespace Bootstrapper
