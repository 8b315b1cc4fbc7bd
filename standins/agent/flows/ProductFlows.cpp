// The stand-in Agent's product flows: the products it knows and the
// operations the Agent client follows on them, as one consistent HTTP API.
//
//   GET    /game                     the product list: {uid: {"link": "/game/<uid>"}}
//   GET    /game/<uid>               the product's state (404 when not installed)
//   POST   /install                  new install: 201 with the install form
//                                    (or 200 without a form, by script)
//   POST   /install/<uid>            the form's answers: 200, or the form again
//                                    with an error for an unusable folder
//   GET    /install/<uid>            install progress, one scripted state per poll;
//                                    at completion the product's folder holds a
//                                    placeholder bundle <Name>.app
//   DELETE /install/<uid>            cancel / drop the install resources
//   POST   /update, GET|DELETE /update/<uid>      the same for an update
//   GET    /agent (authorized)       the Agent's own update as "state"/"progress"
//   POST   /version, GET /version/<uid>           version check: 1001, then 1004
//                                    with "playable" false when a newer version exists
//   POST   /register, GET /register/<id>          1008 (scripted times), then 1009
//                                    with "result_uri"
//   POST   /backfill, POST|GET|DELETE /backfill/<uid>   background download; a
//                                    scripted error pauses it until {"paused": false}
//   POST   /gamesession, GET /gamesession/<uid>   launches; each session keeps its
//                                    pid for the scripted polls, then reports pid 0;
//                                    a product installed from the program the
//                                    bundle carries (Resources/<Name>.app) is
//                                    started with the launch arguments
//   DELETE /game/<uid>, GET /uninstall/<uid>      uninstall: false, then true
//   POST   /createshortcut           200 for a known product
//   POST   /agent                    the feedback opt-in: 200
//
// Installed products are remembered in "<bundle>.state" across the Agent's
// runs.  The flows are served when the script "<bundle>.flows" (ProductFlowScript.h)
// exists beside the bundle, or "Contents/Resources/Flows.json" inside it (a
// package that ships the stand-in carries its script there): without it the stand-in answers only its own
// status and scripted routes (404 elsewhere), as the suites of the
// transport and the server record expect.  Folders named by
// the client must be absolute and free of ".." components; the flows write
// nothing outside the product's folder in them.  All state is guarded by
// one mutex; handlers run on the service's threads.

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "json/Elements.h"
#include "standins/agent/AgentFlows.h"
#include "standins/agent/AgentService.h"
#include "standins/agent/ProductFlowScript.h"

namespace kobstandin {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::json;

// Runs each product through a scripted life cycle of installing, updating, background downloading,
// launching and uninstalling, driven by client requests rather than by time. InstallProductFlows
// reads the script and builds one ProductFlows, which fills its product table from the script,
// overlays the saved state and then binds its handlers to the service. A POST typically sets a
// job, counter or session on a Product and answers with a "response_uri"; later GETs on that
// address move it on, usually one step per poll. The poll that reaches a final state changes the
// product itself and rewrites the state file. Helpers below the handlers take no lock and rely on
// the calling handler to hold it.
constexpr int32_t kComplete = 1004;
constexpr int32_t kBackgroundComplete = 1200;
// Ends a background download in BackfillPoll, but IsComplete does not accept it, so this value
// among the install or update steps finishes nothing.
constexpr int32_t kRefreshData = 1009;

// Progress finishes an install or update on either value. A script whose last step is neither
// keeps repeating that step, and the job stays open.
bool IsComplete(int32_t state) { return state == kComplete || state == kBackgroundComplete; }

// Strings in `body` must be valid UTF-8, because dump() throws on anything else by default. Text
// taken from a parsed request body already meets this, since the parser rejects bad UTF-8.
AgentReply Reply(int32_t status, const Json& body) {
  AgentReply reply;
  reply.status = status;
  reply.body = body.dump(1);  // raw UTF-8: no \u escapes
  return reply;
}

// Used both for an unknown product and for a known one in the wrong state, so a client cannot tell
// the two apart by the status.
AgentReply NotFound() {
  AgentReply reply;
  reply.status = 404;
  return reply;
}

// Malformed escapes are copied as they stand instead of failing, and "+" is not turned into a
// space. For "a%20b" the "%" at index 1 gives hex "20", which is 32, a space; `i` moves to 3 and
// the loop's own increment carries it on to "b".
std::string PercentDecode(const std::string& text) {
  std::string out;
  for (size_t i = 0; i < text.size(); ++i) {
    // Both characters after the "%" must exist, so a text ending in "%4" keeps these two
    // characters.
    if (text[i] == '%' && i + 2 < text.size()) {
      const std::string hex = text.substr(i + 1, 2);
      char* end = nullptr;
      const long value = std::strtol(hex.c_str(), &end, 16);
      // strtol stops at the first character it cannot use. For "%4g" it stops after one, the test
      // fails and the "%" is copied literally.
      if (end == hex.c_str() + 2) {
        out += static_cast<char>(value);
        i += 2;
        continue;
      }
    }
    out += text[i];
  }
  return out;
}

// Inverse of PercentDecode for the uids put into links. A "/" becomes "%2F", so a uid such as
// "a/b" remains one path segment and Segment can recover it.
std::string PercentEncode(const std::string& text) {
  static const char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (char c : text) {
    // The cast is needed because isalnum is undefined for negative values, which bytes of
    // non-ASCII UTF-8 are where char is signed. It also makes the shift and mask below yield 0 to
    // 15.
    const unsigned char u = static_cast<unsigned char>(c);
    if (std::isalnum(u) || u == '-' || u == '.' || u == '_' || u == '~') {
      out += c;
    } else {
      out += '%';
      out += kHex[u >> 4];
      out += kHex[u & 15];
    }
  }
  return out;
}

// "/install/a%20b" below "/install" -> "a b"; "" when there is no segment.
std::string Segment(const std::string& path, const std::string& base) {
  // The comparison includes the "/" after the base, so "/installer" is not taken for "/install".
  // The length test makes "/install/" with nothing behind it give "".
  if (path.size() <= base.size() + 1 || path.compare(0, base.size() + 1, base + "/") != 0) return "";
  std::string rest = path.substr(base.size() + 1);
  const size_t cut = rest.find_first_of("/?");
  // The cut comes before the decoding, so an encoded slash does not end the segment:
  // "/install/a%2Fb/x" is cut to "a%2Fb" and then decoded to "a/b".
  if (cut != std::string::npos) rest.resize(cut);
  return PercentDecode(rest);
}

// An install folder the client may name: absolute, no "." or ".."
// components, no control characters.
bool IsUsableFolder(const std::string& dir) {
  if (dir.empty() || dir[0] != '/') return false;
  // Without the cast, UTF-8 bytes above 0x7F would be negative where char is signed and would be
  // refused as control characters.
  for (char c : dir)
    if (static_cast<unsigned char>(c) < 0x20) return false;
  // Compares whole components, so "/a..b" is accepted while "/a/../b" is refused.
  for (const fs::path& part : fs::path(dir))
    if (part == ".." || part == ".") return false;
  return true;
}

// A bundle or folder name: one plain path component.
bool IsPlainName(const std::string& name) {
  // A slash would let a name reach outside the folder it is joined to. A NUL would cut the path
  // short in C calls such as chmod and execv.
  return !name.empty() && name != "." && name != ".." && name.find('/') == std::string::npos &&
         name.find('\0') == std::string::npos;
}

// One launch as the client sees it. It is kept in its Product until Sessions has reported it with
// pid 0.
struct Session {
  std::string id;
  // An invented number that Launch derives from its counter, not the process id of a program that
  // was started.
  int32_t pid = 0;
  int32_t pollsLeft = 0;
  std::string launchPath;
  std::vector<std::string> arguments;
  bool run64bit = false;
};

// The configuration and live state of one product. `job` holds at most one of form, install and
// update, while background download, uninstall and sessions have their own fields and can overlap
// with it.
struct Product {
  // An install goes NONE, FORM, INSTALLING and back to NONE, skipping FORM when the script has no
  // form. An update goes from NONE to UPDATING and back.
  enum Job { NONE, FORM, INSTALLING, UPDATING };

  // A copy of the script's entry, so CompleteInstall can use up versionAfterInstall here without
  // changing script_.
  FlowProduct config;
  bool installed = false;
  std::string installDir;
  std::string localVersion;
  std::string currentVersion;
  // Empty means that the product is up to date. VersionPoll answers from this, and CompleteInstall
  // moves it into currentVersion.
  std::string newVersion;
  // Empty for a product that was only registered or that the script declares as installed, so
  // uninstalling such a product deletes no files.
  std::string bundlePath;   // the placeholder bundle these flows wrote
  bool launchable = false;  // bundlePath holds the carried stand-in program
  Job job = NONE;
  // Index into the install or update steps, shared by both jobs and set to 0 whenever one starts.
  // It may run past the last step; Progress limits it when reading.
  size_t step = 0;
  // The product's own folder, with its name already appended, while an install is under way. It
  // becomes installDir only when the install completes.
  std::string pendingDir;
  int32_t versionPolls = 0;
  bool backfillActive = false;
  bool backfillDone = false;
  size_t backfillStep = 0;
  int32_t backfillError = 0;
  bool paused = false;
  bool uninstalling = false;
  int32_t uninstallPolls = 0;
  std::vector<Session> sessions;
  std::string shortcutTitle;
  // The answers kept while they are not final (require_finalized).
  bool answeredEula = false;
  std::vector<std::string> answeredLanguages;

  // The name becomes part of paths, and for a product first seen in a request it is the client's
  // uid. A name that is not one plain component is therefore replaced by "Product".
  std::string Name() const { return IsPlainName(config.name) ? config.name : "Product"; }
  std::string Exe() const {
    const std::string exe = config.exe.empty() ? config.name : config.exe;
    return IsPlainName(exe) ? exe : "Product";
  }
};

// A registration between its POST and its final poll, which erases it.
struct Registration {
  std::string uid;
  int32_t pollsLeft = 0;
  std::string installDir;
};

// The mutex is not recursive, so a handler that holds it must not call another handler. Shared
// work belongs in helpers that do not lock, such as Find, Answers, Form, CompleteInstall and
// SaveState.
class ProductFlows {
 public:
  // The script's products are added first so that LoadState can find and overwrite them. No lock
  // is taken, because no handler is bound until Register runs.
  ProductFlows(const ProductFlowScript& script, AgentService& service, std::string statePath = std::string())
      : service_(service), script_(script), statePath_(std::move(statePath)) {
    for (const FlowProduct& config : script_.products) AddProduct(config);
    LoadState();
  }

  // False when there is no script (the flows stay off); an unreadable one
  // is reported and the defaults are used.
  static bool ReadScript(const std::string& bundle, ProductFlowScript& script) {
    std::ifstream in(ProductFlowScriptPath(bundle));
    // A successful open clears the failure left by the first attempt, so the same stream can be
    // used again.
    if (!in) in.open(ProductFlowResourcePath(bundle));  // the script a package carries
    if (!in) return false;
    std::stringstream text;
    text << in.rdbuf();
    if (!ProductFlowScript::FromJson(text.str(), script)) {
      std::fprintf(stderr, "Agent stand-in: unreadable flows script, using the defaults\n");
      // Starts again from a fresh object, so values that a failed read may have left behind are
      // not used.
      script = ProductFlowScript();
    }
    return true;
  }

  // Handlers receive the whole request and take the uid from its path with Segment. Progress and
  // DropJob serve two routes each, so the lambda tells them which base to strip.
  void Register() {
    service_.AddHandler("GET", "/game", [this](const AgentRequest& r, const json::Object&) { return Game(r); });
    service_.AddHandler("DELETE", "/game", [this](const AgentRequest& r, const json::Object&) { return Uninstall(r); });
    service_.AddHandler("GET", "/uninstall",
                        [this](const AgentRequest& r, const json::Object&) { return UninstallPoll(r); });
    service_.AddHandler("POST", "/install",
                        [this](const AgentRequest& r, const json::Object&) { return InstallPost(r); });
    service_.AddHandler("GET", "/install",
                        [this](const AgentRequest& r, const json::Object&) { return Progress(r, "/install"); });
    service_.AddHandler("DELETE", "/install",
                        [this](const AgentRequest& r, const json::Object&) { return DropJob(r, "/install"); });
    service_.AddHandler("POST", "/update",
                        [this](const AgentRequest& r, const json::Object&) { return UpdatePost(r); });
    service_.AddHandler("GET", "/update",
                        [this](const AgentRequest& r, const json::Object&) { return Progress(r, "/update"); });
    service_.AddHandler("DELETE", "/update",
                        [this](const AgentRequest& r, const json::Object&) { return DropJob(r, "/update"); });
    service_.AddHandler("POST", "/version",
                        [this](const AgentRequest& r, const json::Object&) { return VersionPost(r); });
    service_.AddHandler("GET", "/version",
                        [this](const AgentRequest& r, const json::Object&) { return VersionPoll(r); });
    service_.AddHandler("POST", "/register",
                        [this](const AgentRequest& r, const json::Object&) { return RegisterPost(r); });
    service_.AddHandler("GET", "/register",
                        [this](const AgentRequest& r, const json::Object&) { return RegisterPoll(r); });
    service_.AddHandler("POST", "/backfill",
                        [this](const AgentRequest& r, const json::Object&) { return BackfillPost(r); });
    service_.AddHandler("GET", "/backfill",
                        [this](const AgentRequest& r, const json::Object&) { return BackfillPoll(r); });
    service_.AddHandler("DELETE", "/backfill",
                        [this](const AgentRequest& r, const json::Object&) { return BackfillCancel(r); });
    service_.AddHandler("POST", "/gamesession",
                        [this](const AgentRequest& r, const json::Object&) { return Launch(r); });
    service_.AddHandler("GET", "/gamesession",
                        [this](const AgentRequest& r, const json::Object&) { return Sessions(r); });
    service_.AddHandler("POST", "/agent", [this](const AgentRequest& r, const json::Object&) { return OptIn(r); });
    service_.AddHandler("POST", "/createshortcut",
                        [this](const AgentRequest& r, const json::Object&) { return Shortcut(r); });
    service_.SetStatusExtender([this](const AgentRequest& r, json::Object& status) { ExtendStatus(r, status); });
  }

 private:
  using Guard = std::lock_guard<std::mutex>;

  // The returned reference stays valid when more products are added, since std::map does not move
  // its elements. Each call appends the uid to order_, so the handlers and LoadState call this
  // only after Find has returned null.
  Product& AddProduct(const FlowProduct& config) {
    Product& product = products_[config.uid];
    product.config = config;
    product.installed = config.installed;
    product.installDir = config.installDir;
    product.localVersion = config.installed ? config.version : "0.0.0.0";
    product.currentVersion = config.version;
    product.newVersion = config.newVersion;
    order_.push_back(config.uid);
    return product;
  }

  // The pointer may be used for as long as the caller holds the mutex. Products are not erased
  // from the map, even on uninstall; they only lose their installed flag.
  Product* Find(const std::string& uid) {
    auto it = products_.find(uid);
    return it == products_.end() ? nullptr : &it->second;
  }

  static Json Body(const AgentRequest& request) {
    if (request.body.empty()) return Json::object();
    // With exceptions off, bad JSON gives a discarded value, which is not an object. Malformed
    // bodies, arrays and plain values therefore all act like an empty object, and the handlers see
    // missing fields.
    Json body = Json::parse(request.body, nullptr, false);
    return body.is_object() ? body : Json::object();
  }
  // A missing field and one that is not a string both give "", so callers need only one test.
  static std::string Text(const Json& body, const char* name) {
    auto it = body.find(name);
    return it != body.end() && it->is_string() ? it->get<std::string>() : std::string();
  }

  // Computed afresh from the product on each call. "operations" lists what is in progress with the
  // address to poll, so a client can pick up a running job: an open form or running install of
  // "abc" adds {"install": "/install/abc"}.
  Json ServerData(const Product& p) const {
    Json data = {{"install_dir", p.installDir},
                 {"local_version", p.localVersion},
                 {"current_version", p.currentVersion},
                 {"playable", p.installed},
                 {"needs_rebase", false},
                 {"update_method", p.config.updateMethod},
                 {"download_complete", p.installed},
                 {"patch_application_complete", p.installed},
                 {"background_download_complete", p.backfillDone},
                 {"background_download_available", p.installed && !p.backfillDone},
                 {"supports_multibox", false},
                 {"selected_locale", "enUS"},
                 {"display_locales", Json::array({"enUS"})},
                 {"installed_locales", Json::array({"enUS"})}};
    Json operations = Json::array();
    const std::string uid = PercentEncode(p.config.uid);
    if (p.job == Product::FORM || p.job == Product::INSTALLING) operations.push_back({{"install", "/install/" + uid}});
    if (p.job == Product::UPDATING) operations.push_back({{"update", "/update/" + uid}});
    if (p.backfillActive) operations.push_back({{"backfill", "/backfill/" + uid}});
    if (!p.sessions.empty()) operations.push_back({{"gamesession", "/gamesession/" + uid}});
    if (p.uninstalling) operations.push_back({{"uninstall", "/uninstall/" + uid}});
    data["operations"] = operations;
    return data;
  }

  // `dirError` is 0 for no error, 1 for a folder IsUsableFolder refuses and 2 for one that could
  // not be created. Answers given so far are echoed back, so the client can show the form again as
  // it was filled in.
  Json Form(const Product& p, int32_t dirError) const {
    return {{"eula", {{"url", "https://corvane.example/eula"}, {"eula", p.answeredEula}}},
            {"tome_path", Json::object()},
            {"game_dir",
             {{"default", DefaultDir()},
              {"dirname", p.Name()},
              {"required_space", 1048576},
              {"game_dir", p.pendingDir},
              {"error", dirError}}},
            {"language",
             {{"list", Json::array({"enUS"})}, {"default", Json::array({"enUS"})}, {"language", p.answeredLanguages}}},
            {"authentication_key", Json::object()},
            {"finalized", false}};
  }

  // The form's default install folder: the scripted one, else the
  // "Applications" folder in the Agent's own HOME (also when it runs as
  // root), never a folder of the machine's.
  std::string DefaultDir() const {
    if (!script_.defaultDir.empty()) return script_.defaultDir;
    const char* home = std::getenv("HOME");
    // HOME has to pass the same test as a folder named by the client. If it is unset or fails, the
    // current working directory takes its place.
    if (home && IsUsableFolder(home)) return (fs::path(home) / "Applications").string();
    std::error_code error;
    return (fs::current_path(error) / "Applications").string();
  }

  // The product's folder below the chosen install folder:
  // "<dir>/<Name>", unless `dir` already ends in the name.
  std::string ProductFolder(const Product& p, const std::string& dir) const {
    fs::path folder(dir);
    // The form reports pendingDir, which already ends in the name. Without this test a client
    // sending that value back would get "/Games/Foo/Foo" instead of "/Games/Foo".
    if (folder.filename() == p.Name()) return folder.lexically_normal().string();
    return (folder / p.Name()).lexically_normal().string();
  }

  // Copies the stand-in program "<Name>.app" that the Agent's bundle
  // carries in its resources (Corvane.app) into "<folder>/<Name>.app",
  // writable by its owner only.  False when there is none.
  bool CopyCarriedBundle(Product& p) {
    std::error_code error;
    const fs::path carried = fs::path(OwnBundle()) / "Contents" / "Resources" / (p.Name() + ".app");
    const fs::path exe = carried / "Contents" / "MacOS" / p.Exe();
    // With copy_symlinks, a carried bundle that is itself a link would be copied as a link rather
    // than as a tree, so it is refused. The program must be present too, since Launch will start
    // it.
    if (!fs::is_regular_file(exe, error) || fs::is_symlink(carried, error)) return false;
    const fs::path bundle = fs::path(p.pendingDir) / (p.Name() + ".app");
    // fs::copy without an overwrite option fails on files that exist, so what an earlier install
    // left at this path has to go first.
    fs::remove_all(bundle, error);
    fs::create_directories(bundle.parent_path(), error);
    fs::copy(carried, bundle, fs::copy_options::recursive | fs::copy_options::copy_symlinks, error);
    // bundlePath and launchable are still untouched here, so WriteBundle can fall back to the
    // placeholder at the same path.
    if (error) return false;
    for (auto it = fs::recursive_directory_iterator(bundle, error); !error && it != fs::end(it); it.increment(error)) {
      // Folders and the programs in Contents/MacOS are executable
      // (a package extraction may not have kept the mode bits).
      const bool program = it->is_directory(error) || it->path().parent_path().filename() == "MacOS";
      chmod(it->path().c_str(), program ? 0755 : 0644);
    }
    // The iterator visits what lies below the bundle but not the bundle folder itself, so its mode
    // is set separately.
    chmod(bundle.c_str(), 0755);
    p.bundlePath = bundle.string();
    p.launchable = true;
    return true;
  }

  // Starts the installed stand-in program with the arguments, detached
  // (its own child is reaped here at once, so it leaves no zombie).
  static void StartProgram(const std::string& program, const std::vector<std::string>& arguments) {
    // `argv` points into these strings, so the vector must not change once the pointers are taken.
    // By convention the program's path is also the first argument.
    std::vector<std::string> texts{program};
    texts.insert(texts.end(), arguments.begin(), arguments.end());
    std::vector<char*> argv;
    for (std::string& text : texts) argv.push_back(text.data());
    argv.push_back(nullptr);
    // The argument array is complete before the fork because this process has several threads.
    // Between fork and exec a child may then only make async-signal-safe calls, which excludes
    // allocating memory.
    const pid_t child = fork();
    if (child == 0) {
      // The middle process exits at once and the program is adopted by the system. The waitpid
      // below therefore returns quickly and does not wait for the program to end.
      if (fork() == 0) {
        execv(program.c_str(), argv.data());
        // _exit leaves out the exit handlers and stdio buffers inherited from the Agent, which
        // exit would run and flush a second time. A failed exec ends here unseen by the caller.
        _exit(127);
      }
      _exit(0);
    }
    // After a failed fork `child` is -1, and waitpid(-1) would wait for any child of the process,
    // hence the test.
    if (child > 0) waitpid(child, nullptr, 0);
  }

  // Writes "<folder>/<Name>.app/Contents/{Info.plist,MacOS/<exe>}".
  bool WriteBundle(Product& p) {
    if (CopyCarriedBundle(p)) return true;
    std::error_code error;
    const fs::path bundle = fs::path(p.pendingDir) / (p.Name() + ".app");
    fs::create_directories(bundle / "Contents" / "MacOS", error);
    if (error) return false;
    {
      std::ofstream plist(bundle / "Contents" / "Info.plist", std::ios::trunc);
      plist << "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
               "<!DOCTYPE plist PUBLIC \"-//Apple//DTD PLIST 1.0//EN\" "
               "\"http://www.apple.com/DTDs/PropertyList-1.0.dtd\">\n"
               "<plist version=\"1.0\">\n<dict>\n"
            << "\t<key>CFBundleExecutable</key>\n\t<string>" << p.Exe() << "</string>\n"
            << "\t<key>CFBundleIdentifier</key>\n\t<string>com.kobrinth.standin." << PercentEncode(p.config.uid)
            << "</string>\n"
            << "\t<key>CFBundleName</key>\n\t<string>" << p.Name() << "</string>\n"
            << "\t<key>CFBundleShortVersionString</key>\n\t<string>" << p.currentVersion << "</string>\n"
            << "\t<key>CFBundlePackageType</key>\n\t<string>APPL</string>\n"
            << "</dict>\n</plist>\n";
      if (!plist) return false;
    }
    const fs::path exe = bundle / "Contents" / "MacOS" / p.Exe();
    {
      std::ofstream out(exe, std::ios::trunc);
      out << "#!/bin/sh\n# Placeholder of " << p.Name() << " installed by the stand-in Agent.\nexit 0\n";
      if (!out) return false;
    }
    // A file created through ofstream has no execute permission, which a bundle's main program
    // needs.
    chmod(exe.c_str(), 0755);
    p.bundlePath = bundle.string();
    return true;
  }

  // Called by Progress when a job reaches a completing state. An update leaves the folder and the
  // bundle alone and only moves the versions.
  void CompleteInstall(Product& p) {
    if (p.job == Product::INSTALLING) {
      WriteBundle(p);
      p.installDir = p.pendingDir;
    }
    // With current "1.0" and new "1.1", both current and local become "1.1" and newVersion is
    // emptied, so the next version check finds the product up to date.
    if (!p.newVersion.empty()) {
      p.currentVersion = p.newVersion;
      p.newVersion.clear();
    }
    p.localVersion = p.currentVersion;
    p.installed = true;
    p.job = Product::NONE;
    // Has to follow the step above, or the later version would be adopted at once. Afterwards
    // VersionPoll reports an update waiting; the field is cleared so that this happens once and
    // the update can settle.
    if (!p.config.versionAfterInstall.empty()) {
      p.newVersion = p.config.versionAfterInstall;
      p.config.versionAfterInstall.clear();
    }
  }

  // ---- what a restarted Agent remembers --------------------------------
  //
  // "<bundle>.state" keeps the installed products (folder, versions, the
  // installed bundle), written whenever an install, update, registration
  // or uninstall ends, and read at start, as the Agent keeps its own
  // records between its runs.

  void SaveState() {
    // Only installed products are written, so an uninstall removes its product from the file
    // simply by saving again. An empty path turns saving off.
    if (statePath_.empty()) return;
    Json state = Json::object();
    for (const auto& [uid, p] : products_) {
      if (!p.installed) continue;
      state[uid] = {{"name", p.config.name},           {"install_dir", p.installDir},
                    {"local_version", p.localVersion}, {"current_version", p.currentVersion},
                    {"new_version", p.newVersion},     {"bundle_path", p.bundlePath},
                    {"launchable", p.launchable}};
    }
    // The new content goes to a second file, and rename then replaces the old one in a single
    // step. If writing fails or the process dies midway, the previous state file is still whole.
    const std::string temporary = statePath_ + ".new";
    {
      std::ofstream out(temporary, std::ios::trunc);
      out << state.dump(1);
      if (!out) return;
    }
    std::rename(temporary.c_str(), statePath_.c_str());
  }

  // Entries override the script's values for the products they name; other products stay as the
  // script set them. A missing or malformed file changes nothing.
  void LoadState() {
    if (statePath_.empty()) return;
    std::ifstream in(statePath_);
    if (!in) return;
    std::stringstream text;
    text << in.rdbuf();
    const Json state = Json::parse(text.str(), nullptr, false);
    if (!state.is_object()) return;
    for (const auto& [uid, entry] : state.items()) {
      if (!entry.is_object()) continue;
      Product* p = Find(uid);
      if (!p) {
        // The product was not in the script but was created by a client's install or registration
        // in an earlier run, so it is rebuilt from its entry.
        FlowProduct config;
        config.uid = uid;
        config.name = entry.value("name", uid);
        p = &AddProduct(config);
      }
      p->installed = true;
      p->installDir = entry.value("install_dir", std::string());
      p->localVersion = entry.value("local_version", p->localVersion);
      p->currentVersion = entry.value("current_version", p->currentVersion);
      p->newVersion = entry.value("new_version", std::string());
      p->bundlePath = entry.value("bundle_path", std::string());
      // A program can only be started through bundlePath, so the flag is dropped when the path is
      // empty.
      p->launchable = entry.value("launchable", false) && !p->bundlePath.empty();
      // What was published once the earlier run's install ended has been seen.
      p->config.versionAfterInstall.clear();
    }
  }

  // ---- handlers (each takes the mutex) --------------------------------

  AgentReply Game(const AgentRequest& request) {
    Guard guard(mutex_);
    // The exact path lists every known product, installed or not. The JSON object sorts its keys,
    // so the reply is in uid order and not in the order of order_.
    if (request.path == "/game") {
      Json list = Json::object();
      for (const std::string& uid : order_) list[uid] = {{"link", "/game/" + PercentEncode(uid)}};
      return Reply(200, list);
    }
    Product* p = Find(Segment(request.path, "/game"));
    if (!p || !p->installed) return NotFound();
    return Reply(200, ServerData(*p));
  }

  // Starts an install or, when the path carries a uid, takes the form's answers. The body is
  // parsed before the lock is taken, so that work does not hold up other handlers.
  AgentReply InstallPost(const AgentRequest& request) {
    const Json body = Body(request);
    Guard guard(mutex_);
    const std::string answersFor = Segment(request.path, "/install");
    if (!answersFor.empty()) return Answers(answersFor, body);
    const std::string uid = Text(body, "uid");
    if (uid.empty()) return Reply(400, {{"error_message", "no uid"}});
    Product* p = Find(uid);
    // An unknown uid is accepted and gets a product named after it, so the script need not list
    // everything a client installs.
    if (!p) {
      FlowProduct config;
      config.uid = uid;
      config.name = uid;
      p = &AddProduct(config);
    }
    if (p->installed) return Reply(400, {{"error_message", "already installed"}});
    const Json response = {{"response_uri", "/install/" + PercentEncode(uid)}};
    // Clears what an earlier attempt left behind, so posting again before the install has
    // completed starts it from the beginning.
    p->step = 0;
    p->pendingDir.clear();
    p->answeredEula = false;
    p->answeredLanguages.clear();
    if (script_.installForm) {
      p->job = Product::FORM;
      Json reply = response;
      reply["form"] = Form(*p, 0);
      return Reply(201, reply);
    }
    // Without a form no folder will be named, so the default one is used and polling can begin at
    // once.
    p->pendingDir = ProductFolder(*p, DefaultDir());
    p->job = Product::INSTALLING;
    return Reply(200, response);
  }

  // Runs under the lock InstallPost holds. Each refusal returns the form with 201 and leaves the
  // job at FORM, so the client can answer again; only accepted answers move it to INSTALLING.
  AgentReply Answers(const std::string& uid, const Json& body) {
    Product* p = Find(uid);
    if (!p || p->job != Product::FORM) return NotFound();
    const std::string dir = Text(body, "game_dir");
    // Comes before any directory is created, so a refused path leaves no trace on disk.
    if (!IsUsableFolder(dir)) return Reply(201, {{"form", Form(*p, 1)}});
    const std::string folder = ProductFolder(*p, dir);
    std::error_code error;
    // An existing folder is not an error here. Creating it now shows a missing permission while
    // the client can still choose another place.
    fs::create_directories(folder, error);
    if (error) {
      p->pendingDir = folder;
      return Reply(201, {{"form", Form(*p, 2)}});
    }
    p->pendingDir = folder;
    if (script_.requireFinalized) {
      auto finalized = body.find("finalized");
      // A missing or non-boolean "finalized" counts as false. The answers are then kept and echoed
      // with error 0, and the install waits for a POST that has it set to true.
      if (finalized == body.end() || !finalized->is_boolean() || !finalized->get<bool>()) {
        auto eula = body.find("eula");
        p->answeredEula = eula != body.end() && eula->is_boolean() && eula->get<bool>();
        p->answeredLanguages.clear();
        auto languages = body.find("language");
        if (languages != body.end() && languages->is_array())
          for (const Json& language : *languages)
            if (language.is_string()) p->answeredLanguages.push_back(language.get<std::string>());
        return Reply(201, {{"form", Form(*p, 0)}});
      }
    }
    p->job = Product::INSTALLING;
    p->step = 0;
    return Reply(200, Json::object());
  }

  // Does not ask whether a newer version exists: an up-to-date product runs through the same steps
  // and ends with its version unchanged. Posting again restarts the steps.
  AgentReply UpdatePost(const AgentRequest& request) {
    const Json body = Body(request);
    Guard guard(mutex_);
    Product* p = Find(Text(body, "uid"));
    if (!p || !p->installed) return NotFound();
    p->job = Product::UPDATING;
    p->step = 0;
    return Reply(200, {{"response_uri", "/update/" + PercentEncode(p->config.uid)}});
  }

  // Serves both installs and updates. `base` only locates the uid in the path; which list of steps
  // is used depends on the product's job.
  AgentReply Progress(const AgentRequest& request, const std::string& base) {
    Guard guard(mutex_);
    Product* p = Find(Segment(request.path, base));
    if (!p) return NotFound();
    if (p->job == Product::FORM) return Reply(201, {{"form", Form(*p, 0)}});
    if (p->job != Product::INSTALLING && p->job != Product::UPDATING) {
      // The poll that completes a job also clears it, so a client that asks once more gets a plain
      // completed state instead of a 404.
      if (!p->installed) return NotFound();
      return Reply(200, {{"state", kComplete}, {"progress", 1.0}, {"playable", true}});
    }
    const std::vector<int32_t>& steps = p->job == Product::INSTALLING ? script_.installSteps : script_.updateSteps;
    // The empty case is handled first because size() - 1 would wrap around to a huge value. With
    // four steps and `step` at 1, the second state is returned with a progress of 2/4, or 0.5.
    const int32_t state = steps.empty() ? kComplete : steps[std::min(p->step, steps.size() - 1)];
    const double fraction = steps.empty() ? 1.0 : static_cast<double>(p->step + 1) / steps.size();
    ++p->step;
    // An updating product is already installed and so stays playable throughout. A new install
    // becomes playable only at state 1002 or on completion.
    const bool installed = p->installed;
    if (IsComplete(state)) {
      // Must run before SaveState and before the reply is built, since both read the folder and
      // versions it sets.
      CompleteInstall(*p);
      SaveState();
    }
    Json reply = {{"state", state},
                  {"progress", fraction},
                  {"playable_progress", fraction},
                  {"playable", installed || state == 1002 || IsComplete(state)},
                  {"download_rate", 1048576},
                  {"download_remaining", static_cast<int64_t>((1.0 - fraction) * 1048576)},
                  {"error", 0}};
    if (IsComplete(state)) {
      reply["install_dir"] = p->installDir;
      reply["local_version"] = p->localVersion;
      reply["current_version"] = p->currentVersion;
    }
    return Reply(200, reply);
  }

  // Forgets the job without touching the disk, so a folder created by Answers remains. It also
  // succeeds with no job running, which lets a client release a finished install without affecting
  // the installed product.
  AgentReply DropJob(const AgentRequest& request, const std::string& base) {
    Guard guard(mutex_);
    Product* p = Find(Segment(request.path, base));
    if (!p) return NotFound();
    p->job = Product::NONE;
    p->step = 0;
    return Reply(200, Json::object());
  }

  AgentReply VersionPost(const AgentRequest& request) {
    const Json body = Body(request);
    Guard guard(mutex_);
    Product* p = Find(Text(body, "uid"));
    if (!p || !p->installed) return NotFound();
    // A scripted error takes the place of the "response_uri", so there is nothing to poll, and it
    // is repeated on every check.
    if (p->config.versionError != 0) return Reply(200, {{"error", p->config.versionError}});
    p->versionPolls = 0;
    return Reply(200, {{"response_uri", "/version/" + PercentEncode(p->config.uid)}});
  }

  // The first poll after each POST reports 1001 and later ones the result. With local "1.0" and
  // new "1.1" it answers "playable" false and "current_version" "1.1", but stores nothing; only an
  // update adopts the version.
  AgentReply VersionPoll(const AgentRequest& request) {
    Guard guard(mutex_);
    Product* p = Find(Segment(request.path, "/version"));
    if (!p || !p->installed) return NotFound();
    if (p->versionPolls++ == 0) return Reply(200, {{"state", 1001}});
    const bool current = p->newVersion.empty();
    return Reply(200, {{"state", kComplete},
                       {"playable", current},
                       {"needs_rebase", false},
                       {"local_version", p->localVersion},
                       {"current_version", current ? p->currentVersion : p->newVersion}});
  }

  // Takes the folder without looking at it; RegisterPoll checks it at the end. Ids run "r1", "r2"
  // and so on, so two registrations of the same uid stay separate.
  AgentReply RegisterPost(const AgentRequest& request) {
    const Json body = Body(request);
    Guard guard(mutex_);
    Registration registration;
    registration.uid = Text(body, "uid");
    if (registration.uid.empty()) registration.uid = script_.registerUid;
    registration.pollsLeft = script_.registerPolls;
    registration.installDir = Text(body, "install_dir");
    const std::string id = "r" + std::to_string(++registrations_count_);
    registrations_[id] = registration;
    return Reply(200, {{"response_uri", "/register/" + id}});
  }

  AgentReply RegisterPoll(const AgentRequest& request) {
    Guard guard(mutex_);
    auto it = registrations_.find(Segment(request.path, "/register"));
    if (it == registrations_.end()) return NotFound();
    Registration& registration = it->second;
    // With registerPolls at 2, two polls answer 1008 and the third goes on to finish.
    if (registration.pollsLeft > 0) {
      --registration.pollsLeft;
      return Reply(200, {{"status", 1008}});
    }
    Product* p = Find(registration.uid);
    if (!p) {
      FlowProduct config;
      config.uid = registration.uid;
      config.name = registration.uid;
      p = &AddProduct(config);
    }
    std::error_code error;
    // Only a usable folder that exists marks the product as installed. Otherwise the product keeps
    // its state, and a client following "result_uri" gets a 404 if it was not installed before.
    if (IsUsableFolder(registration.installDir) && fs::is_directory(registration.installDir, error)) {
      p->installed = true;
      p->installDir = registration.installDir;
      p->localVersion = p->currentVersion;
    }
    // Copied because `registration` refers to the element that the next line erases.
    const std::string uid = registration.uid;
    registrations_.erase(it);
    SaveState();
    return Reply(200, {{"status", 1009}, {"result_uri", "/game/" + PercentEncode(uid)}});
  }

  // With a uid in the path it resumes a paused download, otherwise it starts one for the uid in
  // the body.
  AgentReply BackfillPost(const AgentRequest& request) {
    const Json body = Body(request);
    Guard guard(mutex_);
    const std::string resumed = Segment(request.path, "/backfill");
    if (!resumed.empty()) {
      Product* p = Find(resumed);
      if (!p || !p->backfillActive) return NotFound();
      auto paused = body.find("paused");
      // Only an explicit false resumes; any other body is acknowledged without effect. The step is
      // kept, so the download continues from where it paused.
      if (paused != body.end() && paused->is_boolean() && !paused->get<bool>()) {
        p->paused = false;
        p->backfillError = 0;
      }
      return Reply(200, Json::object());
    }
    Product* p = Find(Text(body, "uid"));
    if (!p || !p->installed) return NotFound();
    // Posting again while a download is active returns the same address and does not reset its
    // steps.
    if (!p->backfillActive) {
      p->backfillActive = true;
      p->backfillStep = 0;
      // The error lives in the flows' own copy of the script, so the first product to start a
      // download uses it up for all the others.
      if (script_.backfillError != 0) {
        p->backfillError = script_.backfillError;
        p->paused = true;
        script_.backfillError = 0;  // the scripted error happens once
      }
    }
    return Reply(200, {{"response_uri", "/backfill/" + PercentEncode(p->config.uid)}});
  }

  AgentReply BackfillPoll(const AgentRequest& request) {
    Guard guard(mutex_);
    Product* p = Find(Segment(request.path, "/backfill"));
    if (!p) return NotFound();
    if (!p->backfillActive) return Reply(200, {{"state", kRefreshData}});
    // Returns before the step is advanced, so polling a paused download does not use up scripted
    // steps.
    if (p->paused) return Reply(200, {{"state", 1100}, {"error", p->backfillError}, {"paused", true}});
    const std::vector<int32_t>& steps = script_.backfillSteps;
    const int32_t state = steps.empty() ? kRefreshData : steps[std::min(p->backfillStep, steps.size() - 1)];
    const double fraction = steps.empty() ? 1.0 : static_cast<double>(p->backfillStep + 1) / steps.size();
    ++p->backfillStep;
    // Both values end the download and mark it as done, which ServerData then reports. State 1100
    // below ends it without setting the mark, so the client may start it again.
    if (state == kRefreshData || state == kBackgroundComplete) {
      p->backfillActive = false;
      p->backfillDone = true;
    } else if (state == 1100) {
      p->backfillActive = false;
    }
    return Reply(200, {{"state", state},
                       {"progress", fraction},
                       {"error", 0},
                       {"paused", false},
                       {"background_download_complete", p->backfillDone}});
  }

  // Leaves backfillDone as it was, and the step is reset by the next POST that starts a download.
  AgentReply BackfillCancel(const AgentRequest& request) {
    Guard guard(mutex_);
    Product* p = Find(Segment(request.path, "/backfill"));
    if (!p) return NotFound();
    p->backfillActive = false;
    p->paused = false;
    return Reply(200, Json::object());
  }

  // Records a session for any installed product, but starts a real program only when the carried
  // one was installed.
  AgentReply Launch(const AgentRequest& request) {
    const Json body = Body(request);
    Guard guard(mutex_);
    Product* p = Find(Text(body, "uid"));
    if (!p || !p->installed) return NotFound();
    Session session;
    session.id = p->config.uid + "-" + std::to_string(++sessions_count_);
    // The counter was raised on the line above, so the first launch gets 40001. It is shared by
    // all products, so no two sessions of a run have the same pid.
    session.pid = 40000 + sessions_count_;
    session.pollsLeft = script_.sessionPolls;
    // Follows the bundle layout written at install. Without a bundle there is no known program, so
    // the install folder is reported instead.
    session.launchPath = p->bundlePath.empty() ? p->installDir : p->bundlePath + "/Contents/MacOS/" + p->Exe();
    auto arguments = body.find("launch_arguments");
    if (arguments != body.end() && arguments->is_array())
      for (const Json& argument : *arguments)
        if (argument.is_string()) session.arguments.push_back(argument.get<std::string>());
    auto run64 = body.find("run64bit");
    session.run64bit = run64 != body.end() && run64->is_boolean() && run64->get<bool>();
    // The lock can be held here because StartProgram waits only for its short-lived middle
    // process.
    if (p->launchable) StartProgram(session.launchPath, session.arguments);
    p->sessions.push_back(session);
    return Reply(200, {{"response_uri", "/gamesession/" + PercentEncode(p->config.uid)}});
  }

  // With sessionPolls at 2, the first two polls report the session's pid, the third reports 0 and
  // drops the session, and a fourth returns an empty object.
  AgentReply Sessions(const AgentRequest& request) {
    Guard guard(mutex_);
    Product* p = Find(Segment(request.path, "/gamesession"));
    if (!p) return NotFound();
    Json reply = Json::object();
    std::vector<Session> left;
    for (Session& session : p->sessions) {
      const bool running = session.pollsLeft > 0;
      reply[session.id] = {{"pid", running ? session.pid : 0},
                           {"launch_path", session.launchPath},
                           {"launch_arguments", session.arguments},
                           {"run64bit", session.run64bit}};
      if (running) {
        --session.pollsLeft;
        left.push_back(session);
      }
    }
    // A session is dropped only after its pid 0 has gone into the reply. When the last one goes,
    // ServerData stops listing "gamesession" as well.
    p->sessions.swap(left);
    return Reply(200, reply);
  }

  // Only marks the product; the files are removed by the second call of UninstallPoll.
  AgentReply Uninstall(const AgentRequest& request) {
    Guard guard(mutex_);
    Product* p = Find(Segment(request.path, "/game"));
    if (!p || !p->installed) return NotFound();
    p->uninstalling = true;
    p->uninstallPolls = 0;
    return Reply(200, {{"response_uri", "/uninstall/" + PercentEncode(p->config.uid)}});
  }

  AgentReply UninstallPoll(const AgentRequest& request) {
    Guard guard(mutex_);
    Product* p = Find(Segment(request.path, "/uninstall"));
    if (!p) return NotFound();
    // With no uninstall running, the answer follows from whether the product is installed, so
    // polling again after the end still gives true.
    if (!p->uninstalling) return Reply(200, {{"uninstall_complete", !p->installed}});
    if (p->uninstallPolls++ == 0) return Reply(200, {{"uninstall_complete", false}});
    // Only what these flows wrote is removed: the placeholder bundle,
    // then its folder when that is left empty.
    std::error_code error;
    if (!p->bundlePath.empty()) {
      fs::remove_all(p->bundlePath, error);
      fs::remove(fs::path(p->bundlePath).parent_path(), error);  // fails harmlessly unless empty
      p->bundlePath.clear();
      p->launchable = false;
    }
    p->installed = false;
    p->uninstalling = false;
    p->installDir.clear();
    p->localVersion = "0.0.0.0";
    p->sessions.clear();
    // Comes after installed is cleared, which is what leaves the product out of the state file.
    SaveState();
    return Reply(200, {{"uninstall_complete", true}});
  }

  // The feedback opt-in ({"opt_in_feedback": bool}): taken, nothing more.
  AgentReply OptIn(const AgentRequest& request) { return Reply(200, Json::object()); }

  // Needs a known product but not an installed one.
  AgentReply Shortcut(const AgentRequest& request) {
    const Json body = Body(request);
    Guard guard(mutex_);
    Product* p = Find(Text(body, "uid"));
    if (!p) return NotFound();
    p->shortcutTitle = Text(body, "title");
    return Reply(200, Json::object());
  }

  // The Agent's own update rides on its status reply.  Only an authorized
  // GET (the client following the update, not its probe) moves it on.
  void ExtendStatus(const AgentRequest& request, json::Object& status) {
    Guard guard(mutex_);
    const std::vector<int32_t>& steps = script_.agentUpdateSteps;
    if (steps.empty()) {
      status["state"] = json::Number(kComplete);
      status["progress"] = json::Number(1.0);
      return;
    }
    // The last step is repeated once the steps are used up. With three steps, authorized requests
    // see a progress of 1/3, 2/3 and 1, and then 1 again.
    const size_t index = std::min(agentStep_, steps.size() - 1);
    status["state"] = json::Number(steps[index]);
    status["progress"] = json::Number(static_cast<double>(index + 1) / steps.size());
    // The step moves on after the status is filled in, so the first authorized request still sees
    // the first step.
    if (request.Header("authorization") == service_.Token() && agentStep_ < steps.size()) ++agentStep_;
  }

  AgentService& service_;
  // A copy rather than a reference, because BackfillPost changes it.
  ProductFlowScript script_;
  std::string statePath_;
  std::mutex mutex_;
  // Handlers hold pointers into this map while they add products, which is valid because std::map
  // does not move its elements.
  std::map<std::string, Product> products_;
  std::vector<std::string> order_;
  std::map<std::string, Registration> registrations_;
  // Not reset or saved, so ids are unique within one run and begin again in the next.
  int32_t registrations_count_ = 0;
  int32_t sessions_count_ = 0;
  size_t agentStep_ = 0;
};

// The object is allocated and not destroyed, so handler threads still running at exit do not meet
// a dead object. As a static it is created once, and a second call would reuse it with the first
// service.
void InstallProductFlows(AgentService& service) {
  ProductFlowScript script;
  if (!ProductFlows::ReadScript(OwnBundle(), script)) return;
  // Lives as long as the program: the service's handlers point into it.
  static ProductFlows* flows = new ProductFlows(script, service, OwnBundle() + ".state");
  flows->Register();
}

// Hands over the function's address during static initialisation; the script is read only when
// that function is called with a service.
const FlowRegistration s_productFlows("products", &InstallProductFlows);

}  // namespace
}  // namespace kobstandin
