// Reads any bytes as a patch-service reply.  The reader must never crash or
// leak; every answered record is one that was asked for, each at most once,
// and no entry stays current after the parse.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "bootstrapper/VersionQuery.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string body(reinterpret_cast<const char*>(data), size);
  const std::vector<Bootstrapper::VersionRecord> asked = {Bootstrapper::VersionRecord("Agnt", "cdn", "1"),
                                                          Bootstrapper::VersionRecord("Agnt", "Mac", "1"),
                                                          Bootstrapper::VersionRecord("CVST", "Mac", "1")};
  Bootstrapper::VersionQuery::ReplyParser parser;
  parser.wanted = asked;
  Bootstrapper::VersionQuery::ParseReply(parser, body);
  if (parser.current != nullptr) std::abort();
  if (parser.result.size() + parser.wanted.size() != asked.size()) std::abort();
  for (const auto& [record, text] : parser.result) {
    bool known = false;
    for (const auto& a : asked) known = known || (!(a < record) && !(record < a));
    if (!known) std::abort();
  }
  std::vector<Bootstrapper::VersionRecord> components;
  Bootstrapper::VersionQuery::ParseComponentReply(body, components);
  return 0;
}
