#pragma once
// XML property lists: the one reader and writer of the program's property
// lists (bundles' "Contents/Info.plist", the user's preference files, the
// relaunch-arguments file).
//
// The reader takes a document whose root is <plist> holding one <dict>; each
// key of that dictionary must have exactly one value. Text values are
// decoded; every other value is kept as its kind, the character data
// directly inside it (a number's digits) and the element as written, so a
// rewrite keeps it byte for byte. A later duplicate key replaces an earlier
// one. An entity that the document does not define (it would come from an
// external DTD, which is never loaded) makes the document unreadable.
//
// The writer escapes every text so that it reads back unchanged (a carriage
// return too), and refuses a text that XML cannot carry (invalid UTF-8,
// control characters other than tab, line feed and carriage return) instead
// of writing a file that would not read back.
//
// Nothing here blocks beyond reading or writing one small file. Nothing
// throws; failures come back as false (or an empty answer). Not thread-safe
// by itself: callers serialise access to one object or file. Parsing
// allocates, so code that runs in a crashed process reads what it needs
// while it is set up.

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace Kobrinth::Platform {

// The platform's boolean reading of a value of the given kind (the element's
// name: "true", "false", "integer", "real", "string"...) holding `text`:
// "true" is true and "false" false; a number is true when it is not zero; a
// text skips leading blanks, one sign and leading zeros, and is then true
// when it begins with Y, y, T, t or a digit 1-9. A kind without a boolean
// reading (a date, an array, a dictionary...) gives `otherwise`.
bool PropertyListBoolValue(std::string_view kind, std::string_view text, bool otherwise);

// Appends the text as XML character data that reads back unchanged: the
// markup characters as entities, a carriage return as a character
// reference (a literal one would read back as a line feed). False, with
// `out` holding part of the text, for what XML cannot carry at all.
bool AppendPropertyListText(std::string_view text, std::string& out);

class PropertyList {
 public:
  enum class LoadResult {
    kLoaded,     // read and parsed
    kMissing,    // no file at the path: an empty dictionary
    kMalformed,  // the file exists but cannot be read or is not a property list
  };

  // Reads a regular file. A link at the path is followed only when asked
  // (a bundle's Info.plist), never for a file the program keeps as its own
  // (a preferences file).
  LoadResult Load(const std::string& path, bool followLinks = false);

  // Parses a document; false (and nothing changed) when it is not a
  // readable property list (see the top of this file).
  bool Parse(std::string_view document);

  // Whether the key is present, of any kind.
  bool Has(const std::string& key) const;
  // The value under the key when it is a text.
  bool GetString(const std::string& key, std::string& out) const;
  // The value under the key read as a boolean (PropertyListBoolValue);
  // `otherwise` when the key is missing or its kind has no boolean reading.
  bool GetBool(const std::string& key, bool otherwise) const;
  // The value under the key when it is an <integer> (decimal, or
  // hexadecimal after "0x", with an optional sign) that fits 64 bits.
  bool GetInteger(const std::string& key, int64_t& out) const;
  // The keys whose values are texts, with their texts.
  std::map<std::string, std::string> Strings() const;

  void SetString(const std::string& key, const std::string& value);

  // The document; false (and a reason in `error`) when a key or text
  // cannot be carried by XML.
  bool Serialize(std::string& out, std::string* error = nullptr) const;

  // Atomic replace of `path` (mode 0600 for a new file; an existing file's
  // permission bits, without group or other write, are kept). False, with
  // the file untouched, when the path is a link or not a regular file, or
  // when the new document would not read back (a text XML cannot carry, or
  // a kept value that relied on the old document's encoding or DTD). After
  // a Load that found no file, or when there is none, the file is only
  // created if none exists yet: when another writer made one in between,
  // the answer is false with errno EEXIST and that file stays.
  bool Save(const std::string& path) const;

 private:
  struct Entry {
    std::string key;
    std::string kind;  // the value element's name
    std::string text;  // a text's decoded value; a number's digits
    std::string raw;   // the value element as written, for kinds other than text
  };
  const Entry* Find(const std::string& key) const;

  std::vector<Entry> entries_;
  bool loadedMissing_ = false;  // Load found no file: Save must create one
};

using StringDictionary = std::map<std::string, std::string>;

// The text entries of a property list file (values of other kinds are
// skipped). A link at the path is followed (bundles may be linked). False,
// with `out` unchanged, when the file cannot be read or is not a readable
// property list.
bool ReadPropertyListStrings(const std::string& path, StringDictionary& out);

// Writes the dictionary as a property list of texts: to a temporary file
// first, then renamed over `path`, so a reader never sees half a file. A
// text that XML cannot carry fails the whole write, says why in `error` and
// leaves the file as it was.
bool WritePropertyListStrings(const std::string& path, const StringDictionary& values, std::string* error = nullptr);

}  // namespace Kobrinth::Platform
