/*
 * Turns the settings resource into a record and hands out the current one by reference. Get
 * answers from an atomic pointer while a loaded record matches the program's resources; otherwise
 * it takes the store's mutex, parses into a private copy and publishes that whole. Parse picks the
 * game's entry and fills the members through tables of key and member pointer. The accessors read
 * through Get, so the first of them to run triggers the load. The Settings object holds no data,
 * so releasing it leaves the records alone.
 */
#include "bootstrapper/Settings.h"

#include <atomic>
#include <deque>
#include <memory>

#include "bootstrapper/BundleResources.h"
#include "bootstrapper/InstallerCommandLine.h"
#include "bootstrapper/InstalledGameLocale.h"
#include "json/Elements.h"
#include "json/Reader.h"
#include "log/Log.h"

namespace Bootstrapper {

namespace {

crvn::log::Source& MainLog() { return crvn::log::MainSource(); }

// Every record an attempt published stays alive for the process, so a
// reference that Get handed out never dangles.  A failed attempt that reads
// the same as the current record is not published again, so repeated
// failures over an unchanged resource add nothing.
struct Store {
  std::mutex mutex;  // serialises loads and publications
  std::deque<std::unique_ptr<Settings::Record>> records;
  std::atomic<const Settings::Record*> current{nullptr};
  // The program's resources the current record belongs to.
  std::atomic<uint64_t> generation{0};

  // Publishes a record of defaults at once, so the current pointer is never null and Get can
  // dereference it without a check.
  Store() {
    records.push_back(std::make_unique<Settings::Record>());
    current.store(records.back().get());
  }
};

Store& GetStore() {
  static Store* store = new Store();  // outlives every static reader
  return *store;
}

Settings*& InstancePointer() {
  static Settings* instance = nullptr;
  return instance;
}
std::mutex& InstanceMutex() {
  static std::mutex mutex;
  return mutex;
}

// The member as an object; false when there is none; json::Exception when
// it is of another kind.
bool GetObject(const json::Object& object, const std::string& key, const json::Object*& out) {
  auto it = object.Find(key);
  if (it == object.End()) return false;
  out = &it->element.CastTo<json::Object>();
  return true;
}

// The optional members: a member that is missing or of another kind leaves
// the record's value (its default) as it is.
void GetBool(const json::Object& object, const std::string& key, bool& out) {
  if (const json::Boolean* value = json::FindAs<json::Boolean>(object, key)) out = value->Value();
}

bool GetString(const json::Object& object, const std::string& key, std::string& out) {
  const json::String* value = json::FindAs<json::String>(object, key);
  if (!value) return false;
  out = value->Value();
  return true;
}

// A port: a whole number from 1 to 65535; anything else leaves the default.
void GetPort(const json::Object& object, const std::string& key, uint16_t& out) {
  const json::Number* value = json::FindAs<json::Number>(object, key);
  if (!value) return;
  double number = value->Value();
  // The range test comes first so that the cast to an integer stays in range; the cast back then
  // rejects fractions. 1119.5 becomes 1119, which differs, so the default stays.
  if (number >= 1 && number <= 65535 && number == static_cast<double>(static_cast<int32_t>(number))) {
    out = static_cast<uint16_t>(number);
  }
}

// Pairs a JSON key with the record member it fills, so a plain new setting needs only a member and
// a table row.
template <typename T>
struct Field {
  const char* key;
  T Settings::Record::*member;
};

using Record = Settings::Record;

constexpr Field<bool> kFlags[] = {
    {"HasLocaleSpecificUid", &Record::HasLocaleSpecificUid},
    {"IsPyrrantTool", &Record::IsPyrrantTool},
    {"IsLauncher", &Record::IsLauncher},
};

// Texts a record must have: a missing one is logged and fails the load.
constexpr Field<std::string> kRequiredTexts[] = {
    {"BaseSetupName", &Record::BaseSetupName},
    {"ProductUid", &Record::ProductUid},
    {"SetupProductCode", &Record::SetupProductCode},
    {"ClientProductCode", &Record::ClientProductCode},
};

// Absence of one of these is neither logged nor a failure; the value already in the record stays.
constexpr Field<std::string> kOptionalTexts[] = {
    {"DefaultLocale", &Record::DefaultLocale},
    {"DefaultRegion", &Record::DefaultRegion},
    {"DetermineLocaleType", &Record::DetermineLocaleType},
    {"PatchServiceHostSuffix", &Record::PatchServiceHostSuffix},
    {"RedirectServiceUrl", &Record::RedirectServiceUrl},
    {"GeoLocationUrl", &Record::GeoLocationUrl},
    {"PackagePublicKey", &Record::PackagePublicKey},
    {"BICollectorUrl", &Record::BICollectorUrl},
    {"MPCollectorUrl", &Record::MPCollectorUrl},
    {"MPTrackingId", &Record::MPTrackingId},
    {"MPHost", &Record::MPHost},
    {"AgentPlaceholderToken", &Record::AgentPlaceholderToken},
};

}  // namespace

// Calls itself on the chosen entry when there is a "game_map", so members that stand beside the
// map are not read. hasGameMap is set before the descent and stays set in the result.
bool Settings::Parse(const json::Object& object, const std::string& gameArgument, Record& record) {
  const json::Object* gameMap = nullptr;
  if (GetObject(object, "game_map", gameMap)) {
    record.hasGameMap = true;
    std::string key = gameArgument;
    if (!key.empty()) {
      // Cuts at the last underscore only: "kq2_enus" gives "kq2", "a_b_enus" gives "a_b", and an
      // argument without an underscore is used whole.
      size_t underscore = key.rfind('_');
      if (underscore != std::string::npos) key.resize(underscore);
    } else {
      CRVN_LOG(MainLog(), crvn::log::kError) << "No required UID specified for settings";
      if (gameMap->Empty()) return false;
      // Without a game argument the map's first entry is taken, so the order of entries matters
      // here; the load can still succeed despite the logged error.
      key = gameMap->Begin()->name;
    }
    const json::Object* entry = nullptr;
    if (!GetObject(*gameMap, key, entry)) return false;
    return Parse(*entry, gameArgument, record);
  }

  for (const Field<bool>& flag : kFlags) GetBool(object, flag.key, record.*flag.member);
  for (const Field<std::string>& text : kOptionalTexts) GetString(object, text.key, record.*text.member);
  GetPort(object, "AgentPort", record.AgentPort);
  bool ok = true;
  // Goes on after a missing text, so one failed load logs every missing key.
  for (const Field<std::string>& text : kRequiredTexts) {
    if (GetString(object, text.key, record.*text.member)) continue;
    CRVN_LOG(MainLog(), crvn::log::kInfo) << "Missing Setting: " << text.key;
    ok = false;
  }

  const json::Object* resourceMap = nullptr;
  if (GetObject(object, "resource_map", resourceMap)) {
    for (const auto& member : *resourceMap) {
      // A value that is not a text raises an exception here, which fails the whole load even when
      // the required texts were found.
      record.resourceMap[member.name] = member.element.CastTo<json::String>().Value();
    }
  }
  // Comes from the presence of a bundle resource, not from the settings object.
  record.hasInterstitialScreen = BundleHasJsonResource("screen.interstitial");
  return ok;
}

const Settings::Record& Settings::Get() {
  Store& store = GetStore();
  // The generation is read before the record: a record is published before
  // its generation is stored, so a matching generation sees it.
  const uint64_t generation = ProgramResourcesGeneration();
  const bool sameResources = store.generation.load(std::memory_order_acquire) == generation;
  const Record* current = store.current.load(std::memory_order_acquire);
  if (current->isLoaded && sameResources) return *current;

  std::lock_guard<std::mutex> lock(store.mutex);
  // Checked again under the mutex, because another thread may have switched to these resources
  // while this one waited.
  if (store.generation.load(std::memory_order_acquire) != generation) {
    // The program's resources were given anew (tests): start from the defaults.
    store.records.push_back(std::make_unique<Record>());
    store.current.store(store.records.back().get(), std::memory_order_release);
    store.generation.store(generation, std::memory_order_release);
  }
  current = store.current.load(std::memory_order_acquire);
  if (current->isLoaded) return *current;  // another thread loaded it meanwhile

  CRVN_LOG(MainLog(), crvn::log::kInfo) << "Initializing settings";
  // Works on a copy, since other threads may be reading the current record without the lock. Being
  // a copy, it also keeps what an earlier failed attempt read, unless this one overwrites it.
  auto attempt = std::make_unique<Record>(*current);
  bool parsed = false;
  try {
    std::string text;
    LoadSettingsResource(text);
    json::Object object;
    json::Reader::Read(object, text);
    parsed = Parse(object, GetInstallerArguments().game, *attempt);
  } catch (const json::Exception&) {
    parsed = false;
  }
  // Must be set before the comparison below. The current record is not loaded at this point, so a
  // successful attempt always differs from it and is published.
  attempt->isLoaded = parsed;
  if (parsed) {
    CRVN_LOG(MainLog(), crvn::log::kInfo) << "Successfully initialized settings";
  } else {
    CRVN_LOG(MainLog(), crvn::log::kError) << "Failed to parse settings";
  }
  if (!(*attempt == *current)) {
    // Moves only the owning pointer; the record keeps its address, so references handed out
    // earlier stay valid.
    store.records.push_back(std::move(attempt));
    store.current.store(store.records.back().get(), std::memory_order_release);
  }
  // After a failure this is a record with isLoaded false, holding defaults and whatever was read
  // before the failure.
  return *store.current.load(std::memory_order_acquire);
}

Settings& Settings::Instance() {
  std::lock_guard<std::mutex> lock(InstanceMutex());
  Settings*& instance = InstancePointer();
  if (!instance) instance = new Settings();
  return *instance;
}

// References from Instance dangle after this call; a later Instance makes a new object. Calling it
// with no instance does nothing.
void Settings::Release() {
  std::lock_guard<std::mutex> lock(InstanceMutex());
  delete InstancePointer();
  InstancePointer() = nullptr;
}

std::string Settings::GetProductUid() const { return Get().ProductUid; }
std::string Settings::GetSetupProductCode() const { return Get().SetupProductCode; }
std::string Settings::GetSetupBundleName() const { return Get().BaseSetupName + ".app"; }
bool Settings::HasLocaleSpecificUid() const { return Get().HasLocaleSpecificUid; }
bool Settings::IsPyrrantTool() const { return Get().IsPyrrantTool; }
bool Settings::HasInterstitialScreen() const { return Get().hasInterstitialScreen; }

bool Settings::MapResourceName(std::string& name) const {
  // One Get serves the whole lookup, so the iterator and the end it is compared with belong to the
  // same map even if another thread publishes a new record meanwhile.
  const Record& record = Get();
  if (record.resourceMap.empty()) return false;
  auto it = record.resourceMap.find(name);
  if (it == record.resourceMap.end()) return false;
  name = it->second;
  return true;
}

std::string Settings::GetPatchServiceHostSuffix() const { return Get().PatchServiceHostSuffix; }
std::string Settings::GetRedirectServiceUrl() const { return Get().RedirectServiceUrl; }
std::string Settings::GetGeoLocationUrl() const {
  const Record& record = Get();
  return record.GeoLocationUrl.empty() ? record.RedirectServiceUrl + "/geoip" : record.GeoLocationUrl;
}
uint16_t Settings::GetAgentPort() const { return Get().AgentPort; }
std::string Settings::GetAgentPlaceholderToken() const { return Get().AgentPlaceholderToken; }

bool DetectInstalledGameLocale(const std::string& installFolder, std::string& locale) {
  // Holding a reference is fine here, because records are never freed.
  const std::string& type = Settings::Get().DetermineLocaleType;
  if (type == "kq2") return DetectKq2Locale(installFolder, locale);
  if (type == "asr") return DetectAsrLocale(installFolder, locale);
  return false;
}

}  // namespace Bootstrapper
