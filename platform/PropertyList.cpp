/*
 * Keeps the top dictionary of an XML property list in memory as a flat list of entries. Load reads
 * the file and Parse runs expat over it, with the Parser callbacks pairing each key with the value
 * after it. The getters search entries_, SetString changes it, and Save writes it out through
 * Serialize and a temporary file beside the target. loadedMissing_, set by Load, lets Save refuse
 * a file that has appeared since. ReadPropertyListStrings and WritePropertyListStrings do a whole
 * read or write in one call and carry only strings.
 */
#include "platform/PropertyList.h"

#include <expat.h>
#include <fcntl.h>
#include <locale.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <random>

#include "platform/FileControl.h"
#include "platform/WholeFile.h"

namespace Kobrinth::Platform {

namespace {

constexpr size_t kMaxDocument = 16u << 20;  // no property list of ours is this large

constexpr const char* kHead =
    "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
    "<!DOCTYPE plist PUBLIC \"-//Apple//DTD PLIST 1.0//EN\" \"http://www.apple.com/DTDs/PropertyList-1.0.dtd\">\n"
    "<plist version=\"1.0\">\n<dict>\n";
constexpr const char* kTail = "</dict>\n</plist>\n";

// `kind` is the element's name. `raw` is the whole element as it stood in the document, filled for
// everything but strings, so that arrays, dates and nested dictionaries can be written back
// without being understood.
struct Value {
  std::string key;
  std::string kind;
  std::string text;
  std::string raw;
};

// State shared by the expat callbacks. depth counts the open elements: 1 is plist, 2 the top dict,
// 3 its keys and values. A callback that meets a wrong form sets `bad` and lets expat go on; Parse
// refuses the document at the end.
struct Parser {
  XML_Parser xml = nullptr;
  std::string_view document;
  std::vector<Value> values;
  int depth = 0;
  int dictDepth = 0;  // depth of the top-level <dict>
  bool sawDict = false;
  bool bad = false;
  // The child of the top dictionary being read.
  bool inChild = false;
  std::string childName;
  long childStart = 0;
  std::string text;
  std::string pendingKey;
  bool haveKey = false;

  static void Start(void* user, const XML_Char* name, const XML_Char**) {
    auto* p = static_cast<Parser*>(user);
    ++p->depth;
    std::string_view n = name;
    if (p->depth == 1) {
      if (n != "plist") p->bad = true;
      return;
    }
    if (p->depth == 2) {
      // Exactly one dict may stand under plist; a second one, or another element, spoils the
      // document.
      if (n == "dict" && !p->sawDict) {
        p->dictDepth = 2;
        p->sawDict = true;
      } else {
        p->bad = true;
      }
      return;
    }
    // Only direct children of the top dict start a new item. Deeper elements belong to a value
    // such as an array and are covered by its raw text.
    if (p->dictDepth && p->depth == p->dictDepth + 1) {
      p->inChild = true;
      p->childName = n;
      p->childStart = static_cast<long>(XML_GetCurrentByteIndex(p->xml));
      p->text.clear();
      if (n != "key" && !p->haveKey) p->bad = true;  // a value without a key
      if (n == "key" && p->haveKey) p->bad = true;   // a key without a value
    }
  }

  static void End(void* user, const XML_Char*) {
    auto* p = static_cast<Parser*>(user);
    if (p->inChild && p->depth == p->dictDepth + 1) {
      p->inChild = false;
      if (p->childName == "key") {
        p->pendingKey = p->text;
        p->haveKey = true;
      } else if (p->haveKey) {
        Value v;
        v.key = p->pendingKey;
        v.kind = p->childName;
        v.text = p->text;
        if (v.kind != "string") {
          // For a closing tag the index is where the tag starts, so its length is added:
          // <integer>5</integer> at byte 100 has its closing tag at 110, 10 bytes long, and ends
          // at 120. For <true/> expat reports a length of 0 at the end of the tag, so the same sum
          // holds.
          long end = static_cast<long>(XML_GetCurrentByteIndex(p->xml)) + XML_GetCurrentByteCount(p->xml);
          if (end >= p->childStart && static_cast<size_t>(end) <= p->document.size())
            v.raw = p->document.substr(static_cast<size_t>(p->childStart), static_cast<size_t>(end - p->childStart));
          else
            p->bad = true;
        }
        p->values.push_back(std::move(v));
        p->haveKey = false;
      }
    }
    --p->depth;
  }

  // An entity that expat skips would leave a gap in the text, so the document is refused instead.
  static void Skipped(void* user, const XML_Char*, int) { static_cast<Parser*>(user)->bad = true; }

  static void Text(void* user, const XML_Char* s, int len) {
    auto* p = static_cast<Parser*>(user);
    // expat may deliver one text in several pieces, hence the append. Text inside nested elements
    // is left to the raw copy.
    if (p->inChild && p->depth == p->dictDepth + 1) p->text.append(s, static_cast<size_t>(len));
  }
};

bool IsBlank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }

// A number's value is not zero. The digits are read under the "C" locale, so
// that a decimal comma of the user's locale plays no part.
bool NumberIsNonZero(std::string_view text) {
  static const locale_t cLocale = newlocale(LC_ALL_MASK, "C", static_cast<locale_t>(nullptr));
  const std::string copy(text);
  // Text that is no number converts to 0 and so counts as false.
  double value = cLocale ? strtod_l(copy.c_str(), nullptr, cLocale) : std::strtod(copy.c_str(), nullptr);
  return value != 0.0;
}

bool TextBoolValue(std::string_view text) {
  size_t i = 0;
  while (i < text.size() && IsBlank(text[i])) ++i;
  if (i < text.size() && (text[i] == '+' || text[i] == '-')) ++i;
  while (i < text.size() && text[i] == '0') ++i;
  // Blanks, one sign and leading zeros have been passed, so the next character decides: " yes" and
  // "007" are true, "-0" and "on" are false.
  if (i >= text.size()) return false;
  const char c = text[i];
  return c == 'Y' || c == 'y' || c == 'T' || c == 't' || (c >= '1' && c <= '9');
}

bool WriteWhole(int fd, const std::string& data) {
  size_t done = 0;
  while (done < data.size()) {
    ssize_t n = ::write(fd, data.data() + done, data.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    done += static_cast<size_t>(n);
  }
  return true;
}

// Strings are escaped anew, other kinds go out as their raw text. On false, xml already holds part
// of the entry, so the callers drop the whole document.
bool AppendEntry(std::string_view key, std::string_view kind, std::string_view text, std::string_view raw,
                 std::string& xml) {
  xml += "\t<key>";
  if (!AppendPropertyListText(key, xml)) return false;
  xml += "</key>\n\t";
  if (kind == "string") {
    xml += "<string>";
    if (!AppendPropertyListText(text, xml)) return false;
    xml += "</string>";
  } else {
    xml += raw;
  }
  xml += "\n";
  return true;
}

constexpr const char* kCannotCarry = "a property-list text holds a control character or invalid UTF-8";

}  // namespace

bool PropertyListBoolValue(std::string_view kind, std::string_view text, bool otherwise) {
  if (kind == "true") return true;
  if (kind == "false") return false;
  if (kind == "integer" || kind == "real") return NumberIsNonZero(text);
  if (kind == "string") return TextBoolValue(text);
  return otherwise;
}

// Copies UTF-8 text, escaping what XML needs and checking every sequence. On false, `out` keeps
// what was appended before the bad byte.
bool AppendPropertyListText(std::string_view s, std::string& out) {
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  const size_t n = s.size();
  for (size_t i = 0; i < n;) {
    const unsigned char c = p[i];
    if (c < 0x80) {
      switch (c) {
        case '&': out += "&amp;"; break;
        case '<': out += "&lt;"; break;
        case '>': out += "&gt;"; break;
        // An XML reader turns a bare carriage return into a line feed; written as a reference it
        // survives the round trip.
        case '\r': out += "&#13;"; break;
        case '\t':
        case '\n': out += static_cast<char>(c); break;
        default:
          if (c < 0x20) return false;
          out += static_cast<char>(c);
      }
      ++i;
      continue;
    }
    size_t length = 0;
    uint32_t cp = 0;
    // C0 and C1 could only begin overlong forms, and bytes from F5 up lie past the last code
    // point, so none of them is accepted as a lead byte.
    if (c >= 0xC2 && c <= 0xDF) {
      length = 2;
      cp = c & 0x1F;
    } else if (c >= 0xE0 && c <= 0xEF) {
      length = 3;
      cp = c & 0x0F;
    } else if (c >= 0xF0 && c <= 0xF4) {
      length = 4;
      cp = c & 0x07;
    } else {
      return false;
    }
    if (i + length > n) return false;
    for (size_t k = 1; k < length; ++k) {
      if ((p[i + k] & 0xC0) != 0x80) return false;
      // Each following byte adds six bits: E2 82 AC starts as 0x2, becomes 0x82 and ends as
      // 0x20AC.
      cp = (cp << 6) | (p[i + k] & 0x3F);
    }
    // Overlong forms, surrogates, values past U+10FFFF and the two
    // non-characters XML excludes.
    const uint32_t least = length == 3 ? 0x800 : length == 4 ? 0x10000 : 0x80;
    // The bytes E0 80 80, for instance, give 0, below the 0x800 that needs three bytes, and are
    // refused.
    if (cp < least || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF) || cp == 0xFFFE || cp == 0xFFFF) return false;
    out.append(s.substr(i, length));
    i += length;
  }
  return true;
}

bool PropertyList::Parse(std::string_view document) {
  // XML_Parse takes the length as an int.
  if (document.size() > static_cast<size_t>(INT_MAX)) return false;
  Parser p;
  p.document = document;
  p.xml = XML_ParserCreate("UTF-8");
  if (!p.xml) return false;
  XML_SetUserData(p.xml, &p);
  XML_SetElementHandler(p.xml, &Parser::Start, &Parser::End);
  XML_SetCharacterDataHandler(p.xml, &Parser::Text);
  XML_SetSkippedEntityHandler(p.xml, &Parser::Skipped);
  bool ok = XML_Parse(p.xml, document.data(), static_cast<int>(document.size()), 1) == XML_STATUS_OK;
  XML_ParserFree(p.xml);
  // A key still waiting here was the last child and had no value. entries_ is untouched on any
  // failure.
  if (!ok || p.bad || !p.sawDict || p.haveKey) return false;
  std::vector<Entry> entries;
  for (Value& v : p.values) {
    Entry e{std::move(v.key), std::move(v.kind), std::move(v.text), std::move(v.raw)};
    bool replaced = false;
    for (Entry& old : entries)
      if (old.key == e.key) {
        // For a key given twice the last value wins, in the place of the first.
        old = e;
        replaced = true;
      }
    if (!replaced) entries.push_back(std::move(e));
  }
  entries_ = std::move(entries);
  return true;
}

PropertyList::LoadResult PropertyList::Load(const std::string& path, bool followLinks) {
  // Cleared first, so that a load that fails leaves no entries of an earlier file.
  entries_.clear();
  loadedMissing_ = false;
  std::string data;
  const WholeFile read = ReadWholeFile(path, kMaxDocument, followLinks ? Links::kFollow : Links::kRefuse, data);
  if (read == WholeFile::kMissing) {
    loadedMissing_ = true;
    return LoadResult::kMissing;
  }
  if (read != WholeFile::kRead) return LoadResult::kMalformed;
  return Parse(data) ? LoadResult::kLoaded : LoadResult::kMalformed;
}

const PropertyList::Entry* PropertyList::Find(const std::string& key) const {
  for (const Entry& e : entries_)
    if (e.key == key) return &e;
  return nullptr;
}

bool PropertyList::Has(const std::string& key) const { return Find(key) != nullptr; }

bool PropertyList::GetString(const std::string& key, std::string& out) const {
  const Entry* e = Find(key);
  if (!e || e->kind != "string") return false;
  out = e->text;
  return true;
}

bool PropertyList::GetBool(const std::string& key, bool otherwise) const {
  const Entry* e = Find(key);
  return e ? PropertyListBoolValue(e->kind, e->text, otherwise) : otherwise;
}

bool PropertyList::GetInteger(const std::string& key, int64_t& out) const {
  const Entry* e = Find(key);
  if (!e || e->kind != "integer") return false;
  std::string_view t = e->text;
  while (!t.empty() && IsBlank(t.front())) t.remove_prefix(1);
  while (!t.empty() && IsBlank(t.back())) t.remove_suffix(1);
  bool negative = false;
  if (!t.empty() && (t.front() == '+' || t.front() == '-')) {
    negative = t.front() == '-';
    t.remove_prefix(1);
  }
  unsigned base = 10;
  if (t.size() > 2 && t[0] == '0' && (t[1] == 'x' || t[1] == 'X')) {
    base = 16;
    t.remove_prefix(2);
  }
  uint64_t value = 0;
  // The sign is already off and the target is unsigned, so a second sign as in "--5" fails. A
  // number too large for 64 bits fails through `status`.
  const auto [end, status] = std::from_chars(t.data(), t.data() + t.size(), value, static_cast<int>(base));
  if (t.empty() || status != std::errc() || end != t.data() + t.size()) return false;
  // The negative side reaches one further: 9223372036854775808 is accepted only after a minus, and
  // the unsigned subtraction below then yields INT64_MIN without signed overflow.
  const uint64_t limit = negative ? uint64_t(INT64_MAX) + 1 : uint64_t(INT64_MAX);
  if (value > limit) return false;
  out = negative ? static_cast<int64_t>(0 - value) : static_cast<int64_t>(value);
  return true;
}

std::map<std::string, std::string> PropertyList::Strings() const {
  std::map<std::string, std::string> out;
  for (const Entry& e : entries_)
    if (e.kind == "string") out[e.key] = e.text;
  return out;
}

void PropertyList::SetString(const std::string& key, const std::string& value) {
  for (Entry& e : entries_)
    if (e.key == key) {
      // The kind changes along with the text, and the entry keeps its place. Only memory is
      // changed until Save.
      e.kind = "string";
      e.text = value;
      e.raw.clear();
      return;
    }
  entries_.push_back(Entry{key, "string", value, ""});
}

bool PropertyList::Serialize(std::string& out, std::string* error) const {
  std::string xml = kHead;
  for (const Entry& e : entries_) {
    if (!AppendEntry(e.key, e.kind, e.text, e.raw, xml)) {
      if (error) *error = kCannotCarry;
      return false;
    }
  }
  xml += kTail;
  // Reached only when every entry could be written, so a failure leaves `out` as it was.
  out = std::move(xml);
  return true;
}

bool PropertyList::Save(const std::string& path) const {
  // A value kept as written may lean on the old document (its declared
  // encoding, entities of its own DTD); when the new document does not
  // read back, the old file stays rather than losing entries.
  std::string document;
  if (!Serialize(document)) return false;
  PropertyList check;
  if (!check.Parse(document)) return false;
  mode_t mode = 0600;
  struct stat old {};
  bool exists = ::lstat(path.c_str(), &old) == 0;
  if (exists && loadedMissing_) {
    errno = EEXIST;  // made by someone else since it was found missing
    return false;
  }
  if (exists) {
    if (!S_ISREG(old.st_mode)) return false;  // never replace a link or a folder
    // Keeps the old read and write bits but drops execution and writing by group and others: 0664
    // becomes 0644.
    mode = (old.st_mode & 0666) & ~mode_t(0022);
  }
  std::random_device seed;
  std::string temp;
  int fd = -1;
  for (int attempt = 0; attempt < 16 && fd < 0; ++attempt) {
    char suffix[32];
    std::snprintf(suffix, sizeof suffix, ".tmp-%08x", static_cast<unsigned>(seed()));
    temp = path + suffix;
    // O_EXCL makes sure the file is new and not someone else's. Only a name already taken is worth
    // another random suffix; any other error ends the save.
    fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
    if (fd < 0 && errno != EEXIST) return false;
  }
  if (fd < 0) return false;
  bool ok = ::fchmod(fd, mode) == 0;  // the creation mask plays no part
  if (exists && geteuid() == 0) {
    // A run with administrator rights keeps the user's file the user's.
    if (::fchown(fd, old.st_uid, old.st_gid) != 0) ok = false;
  }
  ok = ok && WriteWhole(fd, document);
  // The data must be on disk before the name points to it, or a crash could leave the name on an
  // incomplete file.
  ok = ok && ::fsync(fd) == 0;
  // The close stands first in the expression, so it runs even when an earlier step has failed.
  ok = (::close(fd) == 0) && ok;
  if (!ok) {
    ::unlink(temp.c_str());
    return false;
  }
  if (!exists) {
    // A new file is published only if no one made one meanwhile, so that
    // two first runs cannot each keep a different file's contents.
    bool published = ::link(temp.c_str(), path.c_str()) == 0;
    // unlink may change errno, and the caller should see why the link failed, such as EEXIST.
    int error = errno;
    ::unlink(temp.c_str());
    if (published) SyncParentFolder(path.c_str());
    if (!published) errno = error;
    return published;
  }
  if (::rename(temp.c_str(), path.c_str()) != 0) {
    ::unlink(temp.c_str());
    return false;
  }
  // The new name reaches the disk with the folder: a power cut after this
  // leaves the new file, never an empty or missing one.
  SyncParentFolder(path.c_str());
  return true;
}

bool ReadPropertyListStrings(const std::string& path, StringDictionary& out) {
  PropertyList plist;
  if (plist.Load(path, true) != PropertyList::LoadResult::kLoaded) return false;
  // Values of other kinds are left out, and `out` is untouched when the load fails.
  out = plist.Strings();
  return true;
}

// Replaces the file with these strings alone; nothing of the old content is merged in.
bool WritePropertyListStrings(const std::string& path, const StringDictionary& values, std::string* error) {
  std::string xml = kHead;
  for (const auto& [k, v] : values) {
    if (!AppendEntry(k, "string", v, "", xml)) {
      // Nothing is written: a file that cannot be read back would lose
      // every other entry with it.
      if (error) *error = kCannotCarry;
      return false;
    }
  }
  xml += kTail;
  std::string temp = path + ".tmp-" + std::to_string(::getpid());
  FILE* f = OpenOwnedStream(temp.c_str(), "wb");
  if (!f) return false;
  bool ok = std::fwrite(xml.data(), 1, xml.size(), f) == xml.size();
  // Flushing hands the stream's buffer to the system, which fsync can then put on disk. Each call
  // stands before `&& ok`, so the stream is closed whatever failed earlier.
  ok = (std::fflush(f) == 0) && ok;
  ok = (::fsync(fileno(f)) == 0) && ok;
  ok = (std::fclose(f) == 0) && ok;
  if (!ok || std::rename(temp.c_str(), path.c_str()) != 0) {
    std::remove(temp.c_str());
    return false;
  }
  // The rename is durable only once the folder's entry is.
  SyncParentFolder(path.c_str());
  return true;
}

}  // namespace Kobrinth::Platform
