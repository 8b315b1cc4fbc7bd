/*
 * Provides a four-part version number, a four-character program code and a record that joins two
 * codes with a version text. Version parts start at -1, which marks a version as invalid, and text
 * is taken over only when it parses completely. Program codes are padded with zeros and keep a
 * fifth zero byte, so the C string functions can read them.
 */
#include "bootstrapper/Version.h"

#include <cstdio>
#include <cstring>

#include "bootstrapper/platform/PlatformHelpers.h"

namespace Bootstrapper {

const Version Version::kInvalid;

Version::Version() : parts_{-1, -1, -1, -1} {}

Version::Version(int32_t a, int32_t b, int32_t c, int32_t d) : parts_{a, b, c, d} {}

Version::Version(const int32_t* parts) : Version() {
  if (parts) std::memcpy(parts_, parts, sizeof parts_);
}

Version::Version(const char* text) : Version() {
  if (!text || !*text) return;
  int32_t p[4];
  if (std::sscanf(text, "%d.%d.%d.%d", &p[0], &p[1], &p[2], &p[3]) != 4) return;
  if (p[0] < 0 || p[1] < 0 || p[2] < 0 || p[3] < 0) return;
  std::memcpy(parts_, p, sizeof parts_);
}

Version::Version(const std::string& text) : Version(text.c_str()) {}

// On failure `version` keeps its old value.
bool Version::ReadBundleVersion(const std::string& path, Version& version) {
  if (path.empty()) return false;
  int32_t a, b, c, d;
  if (!GetBundleFileVersion(path, a, b, c, d)) return false;
  version = Version(a, b, c, d);
  return true;
}

bool Version::ReadBundleVersion(const char* path, Version& version) {
  return path && ReadBundleVersion(std::string(path), version);
}

bool Version::IsValid() const { return parts_[0] >= 0 && parts_[1] >= 0 && parts_[2] >= 0 && parts_[3] >= 0; }

int Version::Compare(const Version& other) const {
  for (int i = 0; i < 4; ++i) {
    if (parts_[i] < other.parts_[i]) return -1;
    if (parts_[i] > other.parts_[i]) return 1;
  }
  return 0;
}

int32_t Version::operator[](int index) const { return index >= 0 && index < 4 ? parts_[index] : -1; }

int32_t& Version::operator[](int index) {
  if (index >= 0 && index < 4) return parts_[index];
  // A bad index yields a spare slot, reset on each such call so that a value written through it
  // earlier is not read back.
  scratch_ = -1;
  return scratch_;
}

void Version::CopyTo(int32_t* parts) const {
  if (parts) std::memcpy(parts, parts_, sizeof parts_);
}

Version& Version::operator=(const int32_t* parts) {
  if (parts) std::memcpy(parts_, parts, sizeof parts_);
  return *this;
}

void Version::SetAll(int32_t value) {
  for (int32_t& p : parts_) p = value;
}

std::string Version::ToString() const {
  // Four numbers of up to 11 characters, three dots and the NUL need at most 48 bytes.
  char text[64];
  std::snprintf(text, sizeof text, "%d.%d.%d.%d", parts_[0], parts_[1], parts_[2], parts_[3]);
  return text;
}

// ---------------------------------------------------------------------------

ProgramCode::ProgramCode() : code_{0, 0, 0, 0, 0} {}

ProgramCode::ProgramCode(const char* text) : ProgramCode() {
  if (!text) return;
  // Longer text is cut, so "abcdef" becomes "abcd"; shorter text leaves zeros behind it.
  for (int i = 0; i < 4 && text[i]; ++i) code_[i] = text[i];
}

ProgramCode::ProgramCode(const std::string& text) : ProgramCode() {
  // Copies bytes up to four, stopping at an embedded NUL like the C form.
  for (size_t i = 0; i < 4 && i < text.size() && text[i]; ++i) code_[i] = text[i];
}

ProgramCode::ProgramCode(char a, char b, char c, char d) : code_{a, b, c, d, 0} {}

ProgramCode::ProgramCode(const ProgramCode& other) { std::memcpy(code_, other.code_, sizeof code_); }

ProgramCode& ProgramCode::operator=(const ProgramCode& other) {
  std::memcpy(code_, other.code_, 4);
  code_[4] = 0;
  return *this;
}

std::string ProgramCode::ToString() const {
  std::string s;
  for (int i = 0; i < 4; ++i)
    if (code_[i]) s += code_[i];
  return s;
}

// The first character lands in the top byte: "abcd" gives 0x61626364. The cast to uint8_t keeps a
// negative char from spreading its sign over the higher bytes.
uint32_t ProgramCode::Value() const {
  return (uint32_t(uint8_t(code_[0])) << 24) | (uint32_t(uint8_t(code_[1])) << 16) |
         (uint32_t(uint8_t(code_[2])) << 8) | uint32_t(uint8_t(code_[3]));
}

// True when the text, at most four characters long, begins with the code: code "ab" matches "abc"
// but not "a". An empty code matches any text of that length.
bool ProgramCode::Matches(const char* text) const {
  if (!text) return false;
  size_t length = std::strlen(text);
  if (length > 4) return false;
  size_t codeLength = std::strlen(code_);
  return length >= codeLength && std::memcmp(text, code_, codeLength) == 0;
}

bool ProgramCode::Matches(const std::string& text) const {
  // The full size is tested here because the C form would stop counting at an embedded NUL.
  if (text.size() > 4) return false;
  return Matches(text.c_str());
}

// ---------------------------------------------------------------------------

VersionRecord::VersionRecord(const ProgramCode& program_, const ProgramCode& component_, const std::string& version_)
    : program(program_), component(component_), version(version_) {}

// The version text takes no part, so an ordered set treats two records with the same program and
// component as duplicates.
bool VersionRecord::operator<(const VersionRecord& other) const {
  if (program < other.program) return true;
  if (other.program < program) return false;
  return component < other.component;
}

}  // namespace Bootstrapper
