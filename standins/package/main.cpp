// kob-make-package: makes a package the bootstrapper downloads and lays it
// out for the stand-in download service.
//
//   kob-make-package --out PACKAGE.vxp
//                    [--agent BUNDLE --agent-version N]     Agent.app and Agent.<N>/Agent.app
//                    [--add FOLDER=NAME]...                  FOLDER's files under NAME ("" for the top)
//                    [--sign | --no-sign]                    strong signature of the test key (default: sign
//                                                            when this build can)
//                    [--publish DIR --name FILE [--md5size B --splitsize S]
//                     --manifest PATH [--server URL]...]
//
// The setup package: --add path/to/Corvane\ Setup.app="Corvane Setup.app".
// The Agent package: --agent build/standins/agent/Agent.app --agent-version 7.
// --name is the file's name relative to the storage folder the
// bootstrapper streams into ("SetupOSX.vxp" for the Agent, whose storage is
// the Agent folder; "Setup/<product>/SetupOSX.vxp" for the setup package,
// whose storage is the data folder).

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "standins/package/PackageBuilder.h"

namespace {
int Usage() {
  std::fprintf(stderr,
               "usage: kob-make-package --out PACKAGE [--agent BUNDLE --agent-version N] [--add FOLDER=NAME]... "
               "[--sign|--no-sign] [--publish DIR --name FILE [--md5size B --splitsize S] --manifest PATH "
               "[--server URL]...]\n");
  return 2;
}
}  // namespace

int main(int argc, char** argv) {
  std::string out, agent;
  int agentVersion = 0;
  int sign = -1;
  std::vector<std::pair<std::string, std::string>> adds;
  kobstandin::PublishOptions publish;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (a == "--sign") {
      sign = 1;
      continue;
    }
    if (a == "--no-sign") {
      sign = 0;
      continue;
    }
    if (i + 1 >= argc) return Usage();
    std::string v = argv[++i];
    if (a == "--out")
      out = v;
    else if (a == "--agent")
      agent = v;
    else if (a == "--agent-version")
      agentVersion = std::atoi(v.c_str());
    else if (a == "--add") {
      size_t eq = v.find('=');
      if (eq == std::string::npos) return Usage();
      adds.emplace_back(v.substr(0, eq), v.substr(eq + 1));
    } else if (a == "--publish")
      publish.outDir = v;
    else if (a == "--name")
      publish.name = v;
    else if (a == "--md5size")
      publish.md5size = std::atoll(v.c_str());
    else if (a == "--splitsize")
      publish.splitsize = std::atoll(v.c_str());
    else if (a == "--manifest")
      publish.manifestPath = v;
    else if (a == "--server")
      publish.servers.push_back(v);
    else
      return Usage();
  }
  if (out.empty() || (agent.empty() && adds.empty())) return Usage();

  std::string error;
  std::vector<kobstandin::PackageEntry> entries;
  if (!agent.empty() && !kobstandin::CollectAgentPackage(agent, agentVersion, entries, &error)) {
    std::fprintf(stderr, "kob-make-package: %s\n", error.c_str());
    return 1;
  }
  for (const auto& [folder, name] : adds)
    if (!kobstandin::CollectFolder(folder, name, entries, &error)) {
      std::fprintf(stderr, "kob-make-package: %s\n", error.c_str());
      return 1;
    }
  if (!kobstandin::WritePackage(out, entries, &error)) {
    std::fprintf(stderr, "kob-make-package: %s\n", error.c_str());
    return 1;
  }
  if (sign == 1 || (sign == -1 && kobstandin::CanSignPackages())) {
    if (!kobstandin::SignPackage(out, &error)) {
      std::fprintf(stderr, "kob-make-package: %s\n", error.c_str());
      return 1;
    }
  } else if (sign == -1) {
    std::fprintf(stderr, "kob-make-package: warning: this build cannot sign; %s is not signed\n", out.c_str());
  }
  if (!publish.outDir.empty() && !kobstandin::PublishPackage(out, publish, &error)) {
    std::fprintf(stderr, "kob-make-package: %s\n", error.c_str());
    return 1;
  }
  std::printf("%s: %zu files\n", out.c_str(), entries.size());
  return 0;
}
