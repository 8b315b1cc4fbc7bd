/*
 * Turns archive entry names into paths below a target folder, working on the text alone without
 * asking the file system. NormalizeArchiveName stops at the first offending byte or component and
 * otherwise returns the name with forward slashes. MakeSafeArchivePath joins that to the
 * normalised folder, normalises the join again and compares its beginning with the folder.
 */
#include "archive/SafeName.h"

#include <vector>

namespace Kobrinth::Vexpak {

namespace {

constexpr size_t kMaxNameLength = 1023;

bool IsDriveLetter(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }

// Lexical normal form of an absolute or relative folder: no empty, "." or
// ".." components left (".." removes its parent; above the root it stays).
std::string NormalizeFolder(const std::string& folder) {
  bool absolute = !folder.empty() && folder[0] == '/';
  std::vector<std::string> parts;
  size_t i = 0;
  // The bound includes size() so that the text after the last slash is handled too; j + 1 then
  // passes it and ends the loop.
  while (i <= folder.size()) {
    size_t j = folder.find('/', i);
    if (j == std::string::npos) j = folder.size();
    std::string part = folder.substr(i, j - i);
    if (part.empty() || part == ".") {
    } else if (part == "..") {
      // A ".." is kept only in a relative folder with nothing left to remove: "a/../../b" becomes
      // "../b", while "/../b" becomes "/b".
      if (!parts.empty() && parts.back() != "..")
        parts.pop_back();
      else if (!absolute)
        parts.push_back(part);
    } else {
      parts.push_back(part);
    }
    i = j + 1;
  }
  size_t total = absolute ? 1 : 0;
  for (const std::string& p : parts) total += p.size() + 1;
  // The string starts as all slashes and the components are copied between them, so the separators
  // need no writes of their own.
  std::string out(total, '/');
  size_t at = absolute ? 1 : 0;
  for (const std::string& p : parts) {
    p.copy(&out[at], p.size());
    at += p.size() + 1;
  }
  // Drops the slash after the last component: "/a/b" fills five characters as "/a/b/" and is cut
  // to four. Without components, the root slash stays.
  out.resize(at > 0 && !parts.empty() ? at - 1 : at);
  if (out.empty()) out.push_back('.');
  return out;
}

}  // namespace

SafeNameResult NormalizeArchiveName(const char* name, size_t length, std::string* out) {
  if (out) out->clear();
  if (!name || length == 0) return kSafeNameEmpty;
  if (length > kMaxNameLength) return kSafeNameTooLong;
  std::string n(name, length);
  for (char& c : n) {
    // Where char is signed, bytes from 0x80 up would be negative and fail the control test below;
    // unsigned, UTF-8 names pass.
    unsigned char u = static_cast<unsigned char>(c);
    if (u == 0) return kSafeNameNul;
    if (u < 0x20 || u == 0x7F) return kSafeNameControl;
    if (c == '\\') c = '/';
  }
  // Tested before the component loop, which would report the empty text before the slash as
  // kSafeNameEmpty.
  if (n[0] == '/') return kSafeNameAbsolute;  // also "\\server\share" and "\\?\C:\"
  if (n.size() >= 2 && IsDriveLetter(n[0]) && n[1] == ':') return kSafeNameDrivePrefix;
  size_t i = 0;
  while (i <= n.size()) {
    size_t j = n.find('/', i);
    if (j == std::string::npos) j = n.size();
    std::string part = n.substr(i, j - i);
    if (part.empty()) return kSafeNameEmpty;
    if (part == "." || part == "..") return kSafeNameDotComponent;
    // A component that names a volume or drive ("C:", "Volumes:") is refused wherever it stands.
    if (part.back() == ':') return kSafeNameDrivePrefix;
    i = j + 1;
  }
  if (out) *out = n;
  return kSafeNameOk;
}

SafeNameResult MakeSafeArchivePath(const std::string& targetFolder, const char* name, size_t length, std::string* out) {
  if (out) out->clear();
  std::string relative;
  SafeNameResult result = NormalizeArchiveName(name, length, &relative);
  if (result != kSafeNameOk) return result;
  std::string target = NormalizeFolder(targetFolder.empty() ? std::string(".") : targetFolder);
  std::string joined = target;
  if (joined != "/") joined.push_back('/');
  joined.append(relative);
  // The proof: the normal form of the join still begins with the target.
  std::string normal = NormalizeFolder(joined);
  // The trailing slash makes the comparison end at a component boundary; without it, target "/out"
  // would also match "/outside/x".
  std::string prefix = target;
  if (prefix != "/") prefix.push_back('/');
  if (normal.size() <= prefix.size() || normal.compare(0, prefix.size(), prefix) != 0) return kSafeNameOutsideTarget;
  if (out) *out = normal;
  return kSafeNameOk;
}

const char* SafeNameResultText(SafeNameResult result) {
  switch (result) {
    case kSafeNameOk: return "accepted";
    case kSafeNameEmpty: return "empty name or component";
    case kSafeNameAbsolute: return "absolute name";
    case kSafeNameDrivePrefix: return "drive or volume prefix";
    case kSafeNameDotComponent: return "\".\" or \"..\" component";
    case kSafeNameNul: return "NUL in name";
    case kSafeNameControl: return "control character in name";
    case kSafeNameTooLong: return "name too long";
    case kSafeNameOutsideTarget: return "outside the target folder";
  }
  return "unknown";
}

}  // namespace Kobrinth::Vexpak
