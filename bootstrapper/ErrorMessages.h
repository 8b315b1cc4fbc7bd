#pragma once
// Error codes as the user and the logs see them: the seventeen-character
// error-code text ("KOB" + product + domain + eight upper-case hex digits:
// code 12 of "BTS" reads KOBCRVBTS0000000C), the localized message with the
// error's details filled in, the help-page link, and the printed form of an
// exception for log lines.
//
// The messages come from two read-only tables built into the program, "BTS"
// (the bootstrapper's codes) and "AGT" (the Agent's), each with 16 locale
// columns over one list of codes.  Table layout (little-endian u32):
//   magic[4] L N codes[N] {tag[4] blockOffset}[L]; per block: offsets[N]
//   from the block's start, then the NUL-terminated UTF-8 messages.
// A table view checks every offset against the table's size; a message that
// would lie outside the table reads as missing.
//
// The current locale block of a table is an atomic pointer, so a reader on
// another thread sees the old block or the new one.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <map>
#include <ostream>
#include <string>

#include "bootstrapper/BootstrapperException.h"

namespace Bootstrapper {

class ErrorTable {
 public:
  // Builds the code map and selects "enUS" (nothing selected when missing).
  ErrorTable(const uint8_t* table, size_t size);
  ErrorTable(const ErrorTable&) = delete;
  ErrorTable& operator=(const ErrorTable&) = delete;

  // Selects the block whose tag equals the first four characters of `tag`;
  // false (selection unchanged) when none does.
  bool SetLocale(const char* tag);
  // The message of `code` in locale `tag` (the current locale when null);
  // null when the locale is missing, none is selected or the code is unknown.
  const char* GetString(uint32_t code, const char* tag = nullptr) const;
  const uint8_t* GetTable() const { return table_; }

 private:
  const uint8_t* FindBlock(const char* tag) const;

  std::map<uint32_t, int32_t> codeMap_;
  const uint8_t* table_;
  std::atomic<const uint8_t*> block_{nullptr};
  const uint8_t* directory_ = nullptr;
  size_t size_;
  uint32_t localeCount_ = 0;
  uint32_t codeCount_ = 0;
};

// The built-in tables.
struct ErrorTableData {
  const char* domain;
  const uint8_t* data;
  size_t size;
};
// ("AGT", ...), ("BTS", ...), then {nullptr, nullptr, 0}.
const ErrorTableData* GetErrorDomainRegistry();

namespace ErrorDomains {
// Builds a view of each built-in table in the localization's current locale.
void Init();
void SetLocale(const std::string& locale);
void Shutdown();
// The table of a domain; null before Init and after Shutdown.
const ErrorTable* Find(const std::string& domain);
}  // namespace ErrorDomains

// Writes "KOB" + product + domain + code as eight hex digits (parts shorter
// than three characters padded on the left with blanks); false, writing
// nothing, when size < 18 or a part is longer than three characters.
bool FormatErrorCode(const char* product, const char* domain, uint32_t code, char* buffer, size_t size);
// With product "CRV"; "" when formatting fails.
std::string FormatDomainErrorCode(const char* domain, uint32_t code);
std::string GetBootstrapperErrorCodeText(int32_t code);
std::string GetAgentErrorCodeText(int32_t code);

std::string GetBootstrapperErrorMessage(int32_t code, const ErrorDetails& details);
// The disk-full screen's amount of space to clear, in megabytes rounded up
// ("57.4 MB"): the "space" detail of code 12.
std::string FormatSpaceNeeded(uint64_t bytes);
// An unknown Agent code gives the "BTS" 1001 message with the code in decimal.
std::string GetAgentErrorMessage(int32_t code, const ErrorDetails& details);

// Substitutes "{name}", "{name:bytes}" and "{name:bps}" by the detail's
// value, names in byte order.  A value inserted by a substitution is
// searched again only by later names and at most kMaxPlaceholderDepth levels
// deep; the message never grows beyond kMaxMessageLength bytes (the
// placeholders that would pass it stay as they are).  Always true.
inline constexpr int kMaxPlaceholderDepth = 4;
inline constexpr size_t kMaxMessageLength = 64 * 1024;
bool ReplacePlaceholders(std::string& message, const ErrorDetails& details);

// The redirect service's base URL + "/App/<locale>/setup/error/<codeText>".
std::string MakeErrorUrl(const std::string& locale, const std::string& codeText);

// {name=value,name=value}
void WriteErrorDetails(std::ostream& out, const ErrorDetails& details);
// BootstrapperException(code=KOBCRVBTS0000000D, details={filename=/tmp/a}),
// or AgentException(code=KOBCRVAGT...) for code 1000 with an Agent code.
std::ostream& operator<<(std::ostream& out, const BootstrapperException& e);

// A code of either domain, printed as its error-code text.
struct BootstrapperErrorCode {
  int32_t code;
};
struct AgentErrorCode {
  int32_t code;
};
std::ostream& operator<<(std::ostream& out, BootstrapperErrorCode code);
std::ostream& operator<<(std::ostream& out, AgentErrorCode code);

}  // namespace Bootstrapper
