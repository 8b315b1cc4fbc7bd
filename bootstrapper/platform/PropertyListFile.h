#pragma once
// A user preferences file: an XML property list whose top-level dictionary
// is read and written back without losing anything. Text values can be read
// and set; values of every other kind (numbers, dates, arrays, nested
// dictionaries...) are kept byte for byte as they were written.
//
// Saving writes a new temporary file beside the target (created exclusively,
// never through a link), syncs it and renames it over the target, so a
// reader sees the old file or the new one, never half a file. Not
// thread-safe by itself; callers serialise access to one file.

#include <string>
#include <vector>

namespace Bootstrapper {

class PropertyListFile {
public:
    enum class LoadResult {
        kLoaded,     // read and parsed
        kMissing,    // no file at the path: an empty dictionary
        kMalformed,  // the file exists but cannot be read or is not a property list
    };

    LoadResult Load(const std::string& path);

    // Parses a document; false (and nothing changed) when it is not a
    // well-formed property list with a top-level dictionary.
    bool Parse(const std::string& document);

    // The value under the key when it is a text.
    bool GetString(const std::string& key, std::string& out) const;
    // Whether the key is present, of any kind.
    bool Has(const std::string& key) const;
    void SetString(const std::string& key, const std::string& value);

    std::string Serialize() const;
    // Atomic replace of `path` (mode 0600 for a new file; an existing file's
    // permission bits, without group or other write, are kept). False, with
    // the file untouched, when the path is a link or not a regular file, or
    // when the new document would not read back (a kept value that relied
    // on the old document's encoding or DTD). After a Load that found no
    // file, or when there is none, the file is only created if none exists
    // yet: when another writer made one in between, the answer is false with
    // errno EEXIST and that file stays.
    bool Save(const std::string& path) const;

private:
    struct Entry {
        std::string key;
        bool isString = false;
        std::string text;  // the decoded text of a string value
        std::string raw;   // the value element as written, for other kinds
    };
    std::vector<Entry> entries_;
    bool loadedMissing_ = false;  // Load found no file: Save must create one
};

}  // namespace Bootstrapper
