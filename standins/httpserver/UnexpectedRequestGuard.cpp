// Linked into a test program, fails every test during which a stand-in HTTP
// server of the process got a request that its script did not expect (an
// unexpected request is answered 500, which a client may well take in its
// stride, so the test would pass without it).

#include <gtest/gtest.h>

#include "standins/httpserver/HttpServer.h"

namespace {

class UnexpectedRequestGuard : public testing::EmptyTestEventListener {
 public:
  void OnTestStart(const testing::TestInfo&) override { before_ = kobstandin::HttpServer::UnexpectedCountInProcess(); }
  void OnTestEnd(const testing::TestInfo&) override {
    const size_t seen = kobstandin::HttpServer::UnexpectedCountInProcess() - before_;
    // The test's own servers have stopped by now; its result is still open.
    if (seen != 0) ADD_FAILURE() << seen << " request(s) reached a stand-in HTTP server that expected none";
  }

 private:
  size_t before_ = 0;
};

const bool g_installed = [] {
  testing::UnitTest::GetInstance()->listeners().Append(new UnexpectedRequestGuard());
  return true;
}();

}  // namespace
