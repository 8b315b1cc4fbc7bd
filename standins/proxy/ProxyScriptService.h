#pragma once
// The stand-in server of a proxy auto-configuration script: GET
// "/proxy.pac" answers a script whose FindProxyForURL returns the answer set
// for a host ("PROXY 127.0.0.1:<port>", ...) and "DIRECT" for every other
// host.  The script can also be served broken (it does not parse), throwing
// (FindProxyForURL raises an exception), missing (404) or never (the server
// reads the request and stays silent until it stops).
//
// Strict: any other path is answered 404 and counted as rejected.
//
// Thread-safe; the server runs on threads of its own and stops in the
// destructor.

#include <cstdint>
#include <map>
#include <mutex>
#include <string>

#include "standins/httpserver/HttpServer.h"

namespace kobstandin {

class ProxyScriptService {
 public:
  enum class Mode { Script, Broken, Throwing, Missing, Silent };

  explicit ProxyScriptService(uint16_t port = 0);
  ~ProxyScriptService();

  // "http://127.0.0.1:<port>/proxy.pac"
  std::string ScriptUrl() const;
  uint16_t Port() const { return server_.Port(); }

  // FindProxyForURL answers `answer` for `host` (compared as the script's
  // host argument, that is without port).
  void SetAnswer(const std::string& host, const std::string& answer);
  void SetMode(Mode mode);
  // The script as served in Mode::Script.
  std::string Script() const;

  size_t FetchCount() const;
  size_t RejectedCount() const;
  void Stop() { server_.Stop(); }

 private:
  ScriptedResponse Serve(const RecordedRequest& request);

  mutable std::mutex mutex_;
  std::map<std::string, std::string> answers_;
  Mode mode_ = Mode::Script;
  size_t fetches_ = 0;
  size_t rejected_ = 0;
  HttpServer server_;
};

}  // namespace kobstandin
