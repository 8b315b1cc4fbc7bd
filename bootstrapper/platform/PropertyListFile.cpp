/*
 * Reads an XML property list into a flat list of entries and writes it back, carrying along values
 * it does not interpret. Parse drives expat, whose callbacks collect the top dictionary's
 * children: a string as decoded text, another value as the exact bytes of its source. SetString
 * changes one entry, Serialize builds the new document, and Save puts it in place through a
 * temporary file. Load also notes whether the file was missing, and Save relies on that to avoid
 * overwriting one that appeared later.
 */
#include "bootstrapper/platform/PropertyListFile.h"

#include <expat.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <random>

#include "platform/WholeFile.h"

namespace Bootstrapper {

namespace {

// State shared by the expat callbacks. They cannot return an error, so they set bad and Parse
// looks at it afterwards. The plist element is at depth 1, its dictionary at 2 and the keys and
// values at 3.
struct Parser {
    XML_Parser xml = nullptr;
    const std::string* document = nullptr;
    std::vector<std::pair<std::string, std::pair<bool, std::string>>> values;  // key, (isString, text|raw)
    int depth = 0;
    int rootDepth = 0;  // depth of <plist>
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
        std::string n = name;
        if (p->depth == 1) {
            if (n != "plist") p->bad = true;
            p->rootDepth = 1;
            return;
        }
        if (p->depth == 2) {
            if (n == "dict" && !p->sawDict) {
                p->dictDepth = 2;
                p->sawDict = true;
            } else {
                p->bad = true;
            }
            return;
        }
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
        // Elements nested in an array or inner dictionary close at a greater depth and are passed
        // over; their bytes belong to the outer value's slice.
        if (p->inChild && p->depth == p->dictDepth + 1) {
            p->inChild = false;
            if (p->childName == "key") {
                p->pendingKey = p->text;
                p->haveKey = true;
            } else if (p->haveKey) {
                // The closing tag's offset plus its length. For an integer element holding 5 at
                // offset 100, the closing tag starts at 110 and is 10 bytes long, so bytes 100 to
                // 119 are kept.
                long end = static_cast<long>(XML_GetCurrentByteIndex(p->xml)) + XML_GetCurrentByteCount(p->xml);
                bool isString = p->childName == "string";
                std::string raw;
                if (!isString && end >= p->childStart && static_cast<size_t>(end) <= p->document->size())
                    raw = p->document->substr(static_cast<size_t>(p->childStart),
                                              static_cast<size_t>(end - p->childStart));
                else if (!isString)
                    p->bad = true;
                p->values.push_back({p->pendingKey, {isString, isString ? p->text : raw}});
                p->haveKey = false;
            }
        }
        --p->depth;
    }

    // An entity reference that cannot be resolved here (its definition would
    // be in an external DTD, which is never loaded).
    static void Skipped(void* user, const XML_Char*, int) { static_cast<Parser*>(user)->bad = true; }

    static void Text(void* user, const XML_Char* s, int len) {
        auto* p = static_cast<Parser*>(user);
        // expat may hand over one text in several pieces, hence the append. White space between
        // children is dropped because inChild is false there.
        if (p->inChild && p->depth == p->dictDepth + 1) p->text.append(s, static_cast<size_t>(len));
    }
};

// Quotes stay as they are, since the result is placed between tags and not in an attribute.
std::string Escape(const std::string& s) {
    std::string out;
    out.reserve(s.size());
    for (char c : s) {
        switch (c) {
            case '&': out += "&amp;"; break;
            case '<': out += "&lt;"; break;
            case '>': out += "&gt;"; break;
            default: out += c;
        }
    }
    return out;
}

bool WriteWhole(int fd, const std::string& data) {
    size_t done = 0;
    while (done < data.size()) {
        ssize_t n = ::write(fd, data.data() + done, data.size() - done);
        if (n < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        // write may take fewer bytes than offered; the loop goes on from the first one not taken.
        done += static_cast<size_t>(n);
    }
    return true;
}

}  // namespace

bool PropertyListFile::Parse(const std::string& document) {
    if (document.size() > static_cast<size_t>(INT_MAX)) return false;
    Parser p;
    p.document = &document;
    p.xml = XML_ParserCreate("UTF-8");
    if (!p.xml) return false;
    XML_SetUserData(p.xml, &p);
    XML_SetElementHandler(p.xml, &Parser::Start, &Parser::End);
    XML_SetCharacterDataHandler(p.xml, &Parser::Text);
    XML_SetSkippedEntityHandler(p.xml, &Parser::Skipped);
    // The final 1 marks the end of input, so an element left open is an error.
    bool ok = XML_Parse(p.xml, document.data(), static_cast<int>(document.size()), 1) == XML_STATUS_OK;
    XML_ParserFree(p.xml);
    if (!ok || p.bad || !p.sawDict || p.haveKey) return false;
    std::vector<Entry> entries;
    for (auto& [key, value] : p.values) {
        Entry e;
        e.key = key;
        e.isString = value.first;
        (e.isString ? e.text : e.raw) = value.second;
        // A later duplicate key replaces the earlier one, as the system's reader does.
        bool replaced = false;
        for (Entry& old : entries)
            if (old.key == e.key) {
                // The keys a=1, b=2, a=3 become a=3, b=2: the later value takes the earlier place.
                old = e;
                replaced = true;
            }
        if (!replaced) entries.push_back(std::move(e));
    }
    // Reached only once the whole document was accepted, so a failed Parse leaves the entries as
    // they were.
    entries_ = std::move(entries);
    return true;
}

PropertyListFile::LoadResult PropertyListFile::Load(const std::string& path) {
    // Emptied first, so a missing or malformed file leaves no entries from an earlier Load.
    entries_.clear();
    loadedMissing_ = false;
    std::string data;
    // No preferences file is larger than 16 MiB.
    const auto read = Kobrinth::Platform::ReadWholeFile(path, 16u << 20, Kobrinth::Platform::Links::kRefuse, data);
    if (read == Kobrinth::Platform::WholeFile::kMissing) {
        loadedMissing_ = true;
        return LoadResult::kMissing;
    }
    if (read != Kobrinth::Platform::WholeFile::kRead || !Parse(data)) return LoadResult::kMalformed;
    return LoadResult::kLoaded;
}

bool PropertyListFile::GetString(const std::string& key, std::string& out) const {
    for (const Entry& e : entries_)
        if (e.key == key) {
            if (!e.isString) return false;
            out = e.text;
            return true;
        }
    return false;
}

bool PropertyListFile::Has(const std::string& key) const {
    for (const Entry& e : entries_)
        if (e.key == key) return true;
    return false;
}

// Overwrites in place, even a value of another kind, and otherwise appends, so keys stay unique
// and keep their order.
void PropertyListFile::SetString(const std::string& key, const std::string& value) {
    for (Entry& e : entries_)
        if (e.key == key) {
            e.isString = true;
            e.text = value;
            e.raw.clear();
            return;
        }
    Entry e;
    e.key = key;
    e.isString = true;
    e.text = value;
    entries_.push_back(std::move(e));
}

std::string PropertyListFile::Serialize() const {
    std::string xml =
        "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
        "<!DOCTYPE plist PUBLIC \"-//Apple//DTD PLIST 1.0//EN\" \"http://www.apple.com/DTDs/PropertyList-1.0.dtd\">\n"
        "<plist version=\"1.0\">\n<dict>\n";
    for (const Entry& e : entries_) {
        xml += "\t<key>" + Escape(e.key) + "</key>\n\t";
        // raw is already markup from the source; escaping it would turn its tags into text.
        xml += e.isString ? "<string>" + Escape(e.text) + "</string>" : e.raw;
        xml += "\n";
    }
    xml += "</dict>\n</plist>\n";
    return xml;
}

bool PropertyListFile::Save(const std::string& path) const {
    // A value kept as written may lean on the old document (its declared
    // encoding, entities of its own DTD); when the new document does not
    // read back, the old file stays rather than losing entries.
    const std::string document = Serialize();
    PropertyListFile check;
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
        // Keeps the old read and write bits but drops execute bits and writing by group and
        // others: 0775 becomes 0644.
        mode = (old.st_mode & 0666) & ~mode_t(0022);
    }
    std::random_device seed;
    std::string temp;
    int fd = -1;
    for (int attempt = 0; attempt < 16 && fd < 0; ++attempt) {
        char suffix[32];
        std::snprintf(suffix, sizeof suffix, ".tmp-%08x", static_cast<unsigned>(seed()));
        temp = path + suffix;
        // O_EXCL accepts only a name that does not exist yet, and EEXIST alone leads to another
        // try. The name lies beside the target, because link and rename work only within one file
        // system.
        fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
        if (fd < 0 && errno != EEXIST) return false;
    }
    if (fd < 0) return false;
    bool ok = ::fchmod(fd, mode) == 0;  // the creation mask plays no part
    if (exists && geteuid() == 0) {
        // A run with administrator rights keeps the user's file the user's.
        if (::fchown(fd, old.st_uid, old.st_gid) != 0) ok = false;
    }
    // Mode and owner are set before the first byte is written, so the contents appear only in a
    // file that already has its final rights.
    ok = ok && WriteWhole(fd, document);
    // Flushed before the file gets its final name, so that a crash does not leave that name on
    // contents not yet written.
    ok = ok && ::fsync(fd) == 0;
    // close stands first in the expression so that the descriptor is released even after a
    // failure.
    ok = (::close(fd) == 0) && ok;
    if (!ok) {
        ::unlink(temp.c_str());
        return false;
    }
    if (!exists) {
        // A new file is published only if no one made one meanwhile, so that
        // two first runs cannot each keep a different file's contents.
        bool published = ::link(temp.c_str(), path.c_str()) == 0;
        // unlink may change errno, and the caller needs the EEXIST from link to see that another
        // file came first.
        int error = errno;
        ::unlink(temp.c_str());
        if (!published) errno = error;
        return published;
    }
    // rename swaps the name in one step: a reader finds either the old file or the new one, whole.
    if (::rename(temp.c_str(), path.c_str()) != 0) {
        ::unlink(temp.c_str());
        return false;
    }
    return true;
}

}  // namespace Bootstrapper
