// The stand-in Agent, started from its bundle "Agent.app" like the real one:
// by the launch layer, with its options in one argument separated by
// newlines (or already split when started with administrator rights).
//
// It reads "<bundle>.script" (AgentScript.h), waits the scripted start
// delay, serves HTTP on 127.0.0.1 and its two named pipes, publishes its
// port in "<bundle>.dat", and exits on DELETE /agent or when its lifetime
// has passed, removing its port file and pipes.

#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

#include "standins/agent/AgentFlows.h"
#include "standins/agent/AgentScript.h"
#include "standins/agent/AgentService.h"

int main(int argc, char** argv) {
  const std::string bundle = kobstandin::OwnBundle();
  if (bundle.empty()) {
    std::fprintf(stderr, "Agent stand-in: cannot find its bundle\n");
    return 2;
  }
  // Whoever started us may wait for its output pipes to close (a test
  // runner does): our output goes to a file beside the bundle instead.
  const std::string output = bundle + ".out";
  if (!std::freopen(output.c_str(), "a", stdout) || !std::freopen(output.c_str(), "a", stderr)) return 2;
  kobstandin::AgentScript script;
  {
    std::ifstream in(kobstandin::AgentScriptPath(bundle));
    if (!in) in.open(kobstandin::AgentScriptResourcePath(bundle));  // the script a package carries
    if (in) {
      std::stringstream text;
      text << in.rdbuf();
      if (!kobstandin::AgentScript::FromJson(text.str(), script)) {
        std::fprintf(stderr, "Agent stand-in: unreadable script\n");
        return 2;
      }
    }
  }

  kobstandin::AgentService service(bundle, script);
  kobstandin::InstallFlows(service);
  std::string arguments;
  for (int i = 1; i < argc; ++i) {
    if (i > 1) arguments += '\n';
    arguments += argv[i];
  }
  service.Log({"launch", "", arguments, "", static_cast<int32_t>(getpid()), ""});

  const auto started = std::chrono::steady_clock::now();
  if (script.startDelayMs) std::this_thread::sleep_for(std::chrono::milliseconds(script.startDelayMs));
  if (!service.Start()) {
    std::fprintf(stderr, "Agent stand-in: cannot listen\n");
    return 1;
  }
  const auto elapsed =
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started);
  const int64_t left = static_cast<int64_t>(script.lifetimeMs) - elapsed.count();
  const bool asked = left > 0 && service.WaitForExitRequest(static_cast<uint32_t>(left));
  if (asked) std::this_thread::sleep_for(std::chrono::milliseconds(100));  // let the answer go out
  service.Stop();
  service.Log({"exit", "", asked ? "DELETE /agent" : "lifetime", "", 0, ""});
  return 0;
}
