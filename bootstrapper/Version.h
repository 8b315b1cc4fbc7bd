#pragma once
// Value types shared by the self-update and the patch-service query:
//
//   Version       a four-part build version (1.12.2.2598), read from
//                 application bundles; all parts -1 is the invalid version.
//   ProgramCode   the four-character code by which the patch service names a
//                 program or a platform component ("Agnt", "CLNT", "Mac").
//   VersionRecord one (program, component, version) entry of a version query
//                 and the key of its reply; ordered by program, then component.
//
// Nothing here blocks except ReadBundleVersion, which reads one small file.
// No call throws.

#include <cstdint>
#include <string>

namespace Bootstrapper {

class Version {
 public:
  // The invalid version (-1.-1.-1.-1).
  static const Version kInvalid;

  Version();
  Version(int32_t a, int32_t b, int32_t c, int32_t d);
  // From an array of four parts, most significant first (null: invalid).
  explicit Version(const int32_t* parts);
  // "%d.%d.%d.%d": exactly four numbers, all 0 or more; anything else
  // (also null or empty text) gives the invalid version.
  explicit Version(const char* text);
  explicit Version(const std::string& text);

  // Reads the version of the application bundle at `path` (its own
  // file-version key, else its standard bundle version). Only on success
  // is `version` written. False for an empty path or when the bundle gives
  // no version.
  static bool ReadBundleVersion(const std::string& path, Version& version);
  static bool ReadBundleVersion(const char* path, Version& version);

  bool IsValid() const;
  // -1, 0 or 1: the first differing part, compared as signed numbers.
  int Compare(const Version& other) const;

  bool operator==(const Version& o) const { return Compare(o) == 0; }
  bool operator!=(const Version& o) const { return Compare(o) != 0; }
  bool operator<(const Version& o) const { return Compare(o) < 0; }
  bool operator>(const Version& o) const { return Compare(o) > 0; }
  bool operator<=(const Version& o) const { return Compare(o) <= 0; }
  bool operator>=(const Version& o) const { return Compare(o) >= 0; }

  // Parts by index 0 to 3 (an index outside that range reads/writes a
  // scratch part of the object, never outside it).
  int32_t operator[](int index) const;
  int32_t& operator[](int index);
  int32_t Get(int index) const { return (*this)[index]; }

  // Copies the four parts into `parts` (nothing when null).
  void CopyTo(int32_t* parts) const;
  // Assigns from an array of four parts (nothing when null).
  Version& operator=(const int32_t* parts);
  // Sets all four parts to `value`.
  void SetAll(int32_t value);

  // The parts printed with "%d" joined by ".".
  std::string ToString() const;

 private:
  int32_t parts_[4];
  int32_t scratch_ = 0;
};

class ProgramCode {
 public:
  ProgramCode();  // four NUL bytes
  // The first four characters of the text, NUL-padded.
  ProgramCode(const std::string& text);  // NOLINT: implicit on purpose
  ProgramCode(const char* text);         // NOLINT: null gives four NULs
  ProgramCode(char a, char b, char c, char d);
  ProgramCode(const ProgramCode& other);
  ProgramCode& operator=(const ProgramCode& other);

  // The non-NUL characters of the four, in order.
  std::string ToString() const;
  // The four bytes read as one big-endian number (first character high).
  uint32_t Value() const;
  // The four bytes and a NUL.
  const char* Data() const { return code_; }

  bool operator<(const ProgramCode& other) const { return Value() < other.Value(); }
  bool operator==(const ProgramCode& other) const { return Value() == other.Value(); }
  bool operator!=(const ProgramCode& other) const { return Value() != other.Value(); }

  // False when the text is longer than four characters; otherwise whether
  // the text starts with the code's characters up to its first NUL ("Mac"
  // matches "Mac" and "MacX"; "Agnt" does not match "Ag").
  bool Matches(const std::string& text) const;
  bool Matches(const char* text) const;

 private:
  char code_[5];
};

struct VersionRecord {
  ProgramCode program;
  ProgramCode component;
  std::string version;

  VersionRecord(const ProgramCode& program, const ProgramCode& component, const std::string& version);
  VersionRecord(const VersionRecord&) = default;
  VersionRecord& operator=(const VersionRecord&) = default;

  // By program, then component; the version takes no part.
  bool operator<(const VersionRecord& other) const;
};

}  // namespace Bootstrapper
