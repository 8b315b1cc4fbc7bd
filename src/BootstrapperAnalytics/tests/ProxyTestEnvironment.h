#pragma once
// The proxy settings the analytics tests run under.  Every analytics test
// binary links ProxyTestEnvironment.cpp, which before the first test points
// libproxy at settings the tests control and nothing else: no desktop
// session is named (so neither GNOME's nor KDE's settings are read), the
// settings back end is GSettings' memory one, no proxy variable of the
// caller's environment is kept, and libproxy loads its modules from a
// private folder that holds only its script runner.  The proxy environment
// variables are then the only settings there are.

#include <cstdlib>
#include <map>
#include <string>

namespace analyticstest {

// Path of libproxy's script runner module; "" when it is not installed.
const char* ProxyScriptRunner();

// Clears the proxy environment for a test and puts it back afterwards.
class ProxyEnv {
 public:
  static constexpr const char* kVariables[] = {"http_proxy", "HTTP_PROXY", "https_proxy", "HTTPS_PROXY", "ftp_proxy",
                                               "FTP_PROXY",  "all_proxy",  "ALL_PROXY",   "no_proxy",    "NO_PROXY"};
  ProxyEnv() {
    for (const char* n : kVariables) {
      if (const char* v = std::getenv(n)) {
        saved_[n] = v;
      }
      unsetenv(n);
    }
  }
  ~ProxyEnv() {
    for (const char* n : kVariables) {
      unsetenv(n);
    }
    for (const auto& [n, v] : saved_) {
      setenv(n.c_str(), v.c_str(), 1);
    }
  }
  ProxyEnv(const ProxyEnv&) = delete;
  ProxyEnv& operator=(const ProxyEnv&) = delete;
  void Set(const char* name, const std::string& value) { setenv(name, value.c_str(), 1); }

 private:
  std::map<std::string, std::string> saved_;
};

}  // namespace analyticstest
