#include "platform/Bundle.h"

#include <expat.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <sstream>
#include <vector>

#include "platform/FileControl.h"

namespace Kobrinth::Platform {

namespace {

// Collects the string entries of the top-level <dict> of a plist.
struct PlistParser {
    StringDictionary* out = nullptr;
    int depth = 0;          // element depth; <plist> is 1, its <dict> 2
    int topDictDepth = 0;   // depth of the top-level dict while inside it
    bool sawTopDict = false;
    std::string pendingKey;
    bool haveKey = false;
    std::string text;
    bool collecting = false;

    static void Start(void* user, const XML_Char* name, const XML_Char**) {
        auto* p = static_cast<PlistParser*>(user);
        ++p->depth;
        std::string n = name;
        if (n == "dict" && !p->sawTopDict && p->topDictDepth == 0) {
            p->topDictDepth = p->depth;
            p->sawTopDict = true;
            return;
        }
        if (p->topDictDepth && p->depth == p->topDictDepth + 1) {
            if (n == "key" || n == "string") {
                p->text.clear();
                p->collecting = true;
            } else if (p->haveKey) {
                p->haveKey = false;  // a value of another kind: skipped with its key
            }
        }
    }
    static void End(void* user, const XML_Char* name) {
        auto* p = static_cast<PlistParser*>(user);
        std::string n = name;
        if (p->topDictDepth && p->depth == p->topDictDepth + 1 && p->collecting) {
            p->collecting = false;
            if (n == "key") {
                p->pendingKey = p->text;
                p->haveKey = true;
            } else if (n == "string" && p->haveKey) {
                (*p->out)[p->pendingKey] = p->text;
                p->haveKey = false;
            }
        }
        if (p->depth == p->topDictDepth) p->topDictDepth = 0;
        --p->depth;
    }
    static void Text(void* user, const XML_Char* s, int len) {
        auto* p = static_cast<PlistParser*>(user);
        if (p->collecting) p->text.append(s, static_cast<size_t>(len));
    }
};

// Appends the text as XML character data that reads back unchanged: the
// markup characters as entities, a carriage return as a character
// reference (a literal one would read back as a line feed). False for what
// XML cannot carry at all: invalid UTF-8 and the control characters other
// than tab, line feed and carriage return.
bool AppendEscaped(const std::string& s, std::string& out) {
    const auto* p = reinterpret_cast<const unsigned char*>(s.data());
    const size_t n = s.size();
    for (size_t i = 0; i < n;) {
        const unsigned char c = p[i];
        if (c < 0x80) {
            switch (c) {
                case '&': out += "&amp;"; break;
                case '<': out += "&lt;"; break;
                case '>': out += "&gt;"; break;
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
        if (c >= 0xC2 && c <= 0xDF) { length = 2; cp = c & 0x1F; }
        else if (c >= 0xE0 && c <= 0xEF) { length = 3; cp = c & 0x0F; }
        else if (c >= 0xF0 && c <= 0xF4) { length = 4; cp = c & 0x07; }
        else return false;
        if (i + length > n) return false;
        for (size_t k = 1; k < length; ++k) {
            if ((p[i + k] & 0xC0) != 0x80) return false;
            cp = (cp << 6) | (p[i + k] & 0x3F);
        }
        // Overlong forms, surrogates, values past U+10FFFF and the two
        // non-characters XML excludes.
        const uint32_t least = length == 3 ? 0x800 : length == 4 ? 0x10000 : 0x80;
        if (cp < least || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF) || cp == 0xFFFE || cp == 0xFFFF)
            return false;
        out.append(s, i, length);
        i += length;
    }
    return true;
}

bool IsExecutableFile(const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(path.c_str(), X_OK) == 0;
}

std::string LastComponent(const std::string& path) {
    std::string p = path;
    while (p.size() > 1 && p.back() == '/') p.pop_back();
    size_t slash = p.rfind('/');
    return slash == std::string::npos ? p : p.substr(slash + 1);
}

}  // namespace

bool ReadPropertyListStrings(const std::string& path, StringDictionary& out) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return false;
    std::ostringstream s;
    s << in.rdbuf();
    std::string data = s.str();
    XML_Parser parser = XML_ParserCreate("UTF-8");
    if (!parser) return false;
    StringDictionary values;
    PlistParser state;
    state.out = &values;
    XML_SetUserData(parser, &state);
    XML_SetElementHandler(parser, &PlistParser::Start, &PlistParser::End);
    XML_SetCharacterDataHandler(parser, &PlistParser::Text);
    bool ok = XML_Parse(parser, data.data(), static_cast<int>(data.size()), 1) == XML_STATUS_OK;
    XML_ParserFree(parser);
    if (!ok || !state.sawTopDict) return false;
    out = std::move(values);
    return true;
}

bool WritePropertyListStrings(const std::string& path, const StringDictionary& values, std::string* error) {
    std::string xml =
        "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
        "<!DOCTYPE plist PUBLIC \"-//Apple//DTD PLIST 1.0//EN\" \"http://www.apple.com/DTDs/PropertyList-1.0.dtd\">\n"
        "<plist version=\"1.0\">\n<dict>\n";
    for (const auto& [k, v] : values) {
        xml += "\t<key>";
        const bool keyOk = AppendEscaped(k, xml);
        xml += "</key>\n\t<string>";
        if (!keyOk || !AppendEscaped(v, xml)) {
            // Nothing is written: a file that cannot be read back would lose
            // every other entry with it.
            if (error) *error = "a property-list text holds a control character or invalid UTF-8";
            return false;
        }
        xml += "</string>\n";
    }
    xml += "</dict>\n</plist>\n";
    std::string temp = path + ".tmp-" + std::to_string(::getpid());
    FILE* f = OpenOwnedStream(temp.c_str(), "wb");
    if (!f) return false;
    bool ok = std::fwrite(xml.data(), 1, xml.size(), f) == xml.size();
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

std::string BundleExecutablePath(const std::string& bundlePath) {
    std::string contents = bundlePath;
    while (contents.size() > 1 && contents.back() == '/') contents.pop_back();
    contents += "/Contents/";
    StringDictionary info;
    std::string name;
    if (ReadPropertyListStrings(contents + "Info.plist", info)) {
        auto it = info.find("CFBundleExecutable");
        if (it != info.end()) name = it->second;
    } else {
        name = LastComponent(bundlePath);
        if (name.size() > 4 && name.compare(name.size() - 4, 4, ".app") == 0) name.resize(name.size() - 4);
    }
    // The executable's name must stay inside MacOS/.
    if (name.empty() || name == "." || name == ".." || name.find('/') != std::string::npos) return "";
    std::string exe = contents + "MacOS/" + name;
    return IsExecutableFile(exe) ? exe : "";
}

std::string BundleOfExecutable(const std::string& executablePath) {
    const std::string marker = ".app/Contents/MacOS/";
    size_t at = executablePath.rfind(marker);
    if (at == std::string::npos) return "";
    if (executablePath.find('/', at + marker.size()) != std::string::npos) return "";
    return executablePath.substr(0, at + 4);
}

std::string MainExecutablePath() {
    std::vector<char> buffer(4096);
    ssize_t n = ::readlink("/proc/self/exe", buffer.data(), buffer.size() - 1);
    if (n <= 0) return "";
    return std::string(buffer.data(), static_cast<size_t>(n));
}

std::string MainBundlePath() {
    std::string exe = MainExecutablePath();
    if (exe.empty()) return "";
    std::string bundle = BundleOfExecutable(exe);
    if (!bundle.empty()) return bundle;
    size_t slash = exe.rfind('/');
    return slash == 0 ? "/" : exe.substr(0, slash);
}

}  // namespace Kobrinth::Platform
