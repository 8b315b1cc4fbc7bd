#pragma once
// The script of the stand-in Agent's product flows (flows/ProductFlows.cpp),
// read from "<bundle>.flows" at start (or, without it, from the bundle's
// "Contents/Resources/Flows.json").  The flows are served only when that
// file exists; "{}" gives the defaults: one product "corvane" ("Corvane"),
// not installed, installed through the whole form exchange.
//
// Members (all optional):
//   "products"            array of {"uid", "name" (bundle and folder name),
//                         "exe" (executable name, default the name),
//                         "installed", "install_dir", "version",
//                         "new_version" (a newer version the version check
//                         reports; "" none), "version_error" (an error code
//                         answered to POST /version, e.g. 2426),
//                         "update_method" (default "client update")}
//   "install_form"        false: POST /install is answered 200 at once and
//                         the product goes to "<default_dir>/<name>"
//   "default_dir"         the form's default install folder (default
//                         "$HOME/Applications", the Agent's own HOME: the
//                         stand-in never makes a folder outside it unasked)
//   "install_steps"       progress states of an install, one per poll
//                         (default 1001, 1002, 1004)
//   "update_steps"        the same for an update (default 1001, 1002, 1004)
//   "agent_update_steps"  states of the Agent's own update, one per
//                         authorized GET /agent (default: none, "state" 1004)
//   "register_polls"      polls answered {"status": 1008} before 1009 (default 1)
//   "register_uid"        the product a registration without "uid" is for
//   "backfill_steps"      background-download states, one per poll (default
//                         1001, 1009)
//   "backfill_error"      a progress error code the first background poll
//                         reports as paused (0: none); POST
//                         "/backfill/<uid>" {"paused": false} resumes it
//   "session_polls"       polls for which a launched session keeps its pid
//                         before it reports pid 0 (default 2)
//   "require_finalized"   true: answers without "finalized" true are kept
//                         and the form is asked again, reflecting them
//                         (folder, languages, licence), until they are
//                         final (default false: the first usable folder)
//
// Header only: the tests write the file with ToJson, the stand-in reads it
// with FromJson.

#include <cstdint>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace kobstandin {

struct FlowProduct {
  std::string uid = "corvane";
  std::string name = "Corvane";
  std::string exe;  // empty: the name
  bool installed = false;
  std::string installDir;
  std::string version = "1.0.0";
  std::string newVersion;
  // Published as the newer version once an install or update completes,
  // so a fresh install can be seen to find an update.
  std::string versionAfterInstall;
  int32_t versionError = 0;
  std::string updateMethod = "client update";
};

struct ProductFlowScript {
  std::vector<FlowProduct> products{FlowProduct()};
  bool installForm = true;
  std::string defaultDir;  // "": "$HOME/Applications"
  std::vector<int32_t> installSteps{1001, 1002, 1004};
  std::vector<int32_t> updateSteps{1001, 1002, 1004};
  std::vector<int32_t> agentUpdateSteps;
  int32_t registerPolls = 1;
  std::string registerUid = "corvane";
  std::vector<int32_t> backfillSteps{1001, 1009};
  int32_t backfillError = 0;
  int32_t sessionPolls = 2;
  bool requireFinalized = false;

  std::string ToJson() const {
    nlohmann::json j;
    j["products"] = nlohmann::json::array();
    for (const FlowProduct& p : products)
      j["products"].push_back({{"uid", p.uid},
                               {"name", p.name},
                               {"exe", p.exe},
                               {"installed", p.installed},
                               {"install_dir", p.installDir},
                               {"version", p.version},
                               {"new_version", p.newVersion},
                               {"version_after_install", p.versionAfterInstall},
                               {"version_error", p.versionError},
                               {"update_method", p.updateMethod}});
    j["install_form"] = installForm;
    if (!defaultDir.empty()) j["default_dir"] = defaultDir;
    j["install_steps"] = installSteps;
    j["update_steps"] = updateSteps;
    j["agent_update_steps"] = agentUpdateSteps;
    j["register_polls"] = registerPolls;
    j["register_uid"] = registerUid;
    j["backfill_steps"] = backfillSteps;
    j["backfill_error"] = backfillError;
    j["session_polls"] = sessionPolls;
    j["require_finalized"] = requireFinalized;
    return j.dump(1);
  }

  // False when the text is not a script.
  static bool FromJson(const std::string& text, ProductFlowScript& out) {
    const nlohmann::json j = nlohmann::json::parse(text, nullptr, false);
    if (j.is_discarded() || !j.is_object()) return false;
    try {
      if (j.contains("products")) {
        out.products.clear();
        for (const auto& p : j.at("products")) {
          FlowProduct product;
          product.uid = p.value("uid", product.uid);
          product.name = p.value("name", product.name);
          product.exe = p.value("exe", product.exe);
          product.installed = p.value("installed", product.installed);
          product.installDir = p.value("install_dir", product.installDir);
          product.version = p.value("version", product.version);
          product.newVersion = p.value("new_version", product.newVersion);
          product.versionAfterInstall = p.value("version_after_install", product.versionAfterInstall);
          product.versionError = p.value("version_error", product.versionError);
          product.updateMethod = p.value("update_method", product.updateMethod);
          out.products.push_back(product);
        }
      }
      out.installForm = j.value("install_form", out.installForm);
      out.defaultDir = j.value("default_dir", out.defaultDir);
      out.installSteps = j.value("install_steps", out.installSteps);
      out.updateSteps = j.value("update_steps", out.updateSteps);
      out.agentUpdateSteps = j.value("agent_update_steps", out.agentUpdateSteps);
      out.registerPolls = j.value("register_polls", out.registerPolls);
      out.registerUid = j.value("register_uid", out.registerUid);
      out.backfillSteps = j.value("backfill_steps", out.backfillSteps);
      out.backfillError = j.value("backfill_error", out.backfillError);
      out.sessionPolls = j.value("session_polls", out.sessionPolls);
      out.requireFinalized = j.value("require_finalized", out.requireFinalized);
    } catch (const nlohmann::json::exception&) {
      return false;
    }
    return true;
  }
};

inline std::string ProductFlowScriptPath(const std::string& bundle) { return bundle + ".flows"; }
// The script a bundle carries, read when "<bundle>.flows" is missing.
inline std::string ProductFlowResourcePath(const std::string& bundle) {
  return bundle + "/Contents/Resources/Flows.json";
}

}  // namespace kobstandin
