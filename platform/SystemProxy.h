#pragma once
// The proxies the system's settings give for a URL, behind a small interface
// of our own so that nothing outside platform/ includes libproxy.
//
// libproxy reads the desktop's settings (GNOME, KDE), the proxy environment
// variables and a configured or discovered auto-configuration script, and runs
// that script for the URL itself.  The answer is its list of proxy texts in
// the order they are to be tried, each in libproxy's form:
// "direct://", "http://[user:password@]host:port", "https://...",
// "socks://...", "socks4://...", "socks5://...", "ftp://...", or a text of
// another protocol; a proxy written in the environment without a scheme comes
// back as written ("host:port").
//
// LookUpSystemProxies blocks its caller until libproxy answers or the time
// given has passed.  The lookup runs on a thread of its own: a script server
// that never answers keeps that thread (it ends when libproxy gives up or
// the peer goes away), never the caller.  Lookups take turns: while one is
// stalled, the next waits behind it and also ends by its own time limit.
//
// One libproxy factory serves the whole process, made at the first lookup and
// never freed: its script runner (JavaScriptCore) cannot be unloaded and
// loaded again in one process.  libproxy keeps a downloaded script for as long
// as the settings name the same script address; the script itself runs again
// on every lookup.  The runner puts handlers of its own on SIGSEGV, SIGBUS and
// SIGUSR1 the first time it runs a script; it passes on every signal it does
// not cause to the handler that was there before.

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace Kobrinth::Platform {

struct SystemProxyAnswer {
  enum class Status {
    Answered,  // `proxies` holds libproxy's list (never empty)
    Failed,    // libproxy gave no list (for example a script that does not parse)
    TimedOut,  // no answer within the time given
  };
  Status status = Status::Failed;
  std::vector<std::string> proxies;
};

// timeoutMs 0 waits for as long as the lookup takes.
SystemProxyAnswer LookUpSystemProxies(const std::string& url, uint32_t timeoutMs);

// Lookups still running, those whose callers stopped waiting included.
size_t SystemProxyLookupsInFlight();

}  // namespace Kobrinth::Platform
