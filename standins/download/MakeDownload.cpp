// kob-make-download: lays out a package file the way the download servers
// store it and writes a manifest for it.
//
//   kob-make-download --input FILE --out DIR --name NAME
//                     [--md5size B --splitsize S] [--manifest PATH]
//                     [--server URL]...
//
// With --md5size and --splitsize the file becomes DIR/NAME.0, DIR/NAME.1 ...
// (records of a block and its MD5); without them it is copied as DIR/NAME.
// The manifest lists the servers, one transport item and the file.

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "standins/download/DownloadService.h"

int main(int argc, char** argv) {
  std::string input, out, name, manifest;
  long long md5size = 0, splitsize = 0;
  std::vector<std::string> servers;
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string a = argv[i], v = argv[i + 1];
    if (a == "--input")
      input = v;
    else if (a == "--out")
      out = v;
    else if (a == "--name")
      name = v;
    else if (a == "--manifest")
      manifest = v;
    else if (a == "--md5size")
      md5size = atoll(v.c_str());
    else if (a == "--splitsize")
      splitsize = atoll(v.c_str());
    else if (a == "--server")
      servers.push_back(v);
    else {
      fprintf(stderr, "unknown option %s\n", a.c_str());
      return 2;
    }
  }
  if (input.empty() || out.empty() || name.empty() || name.find("..") != std::string::npos) {
    fprintf(stderr,
            "usage: kob-make-download --input FILE --out DIR --name NAME [--md5size B --splitsize S] "
            "[--manifest PATH] [--server URL]...\n");
    return 2;
  }
  std::ifstream in(input, std::ios::binary);
  if (!in) {
    fprintf(stderr, "cannot read %s\n", input.c_str());
    return 1;
  }
  std::ostringstream s;
  s << in.rdbuf();
  std::string data = s.str();
  bool split = md5size > 0 && splitsize > 0;
  if (split) {
    if (!kobstandin::WriteStoredParts(data, out + "/" + name, md5size, splitsize)) {
      fprintf(stderr, "cannot write the parts of %s\n", name.c_str());
      return 1;
    }
  } else {
    std::ofstream copy(out + "/" + name, std::ios::binary | std::ios::trunc);
    copy << data;
    if (!copy) return 1;
  }
  if (!manifest.empty()) {
    std::ofstream m(manifest, std::ios::binary | std::ios::trunc);
    m << "version=2\r\n";
    for (size_t i = 0; i < servers.size(); ++i) m << "server=s" << i << "\r\n\tlocation=" << servers[i] << "\r\n";
    if (split) m << "transport=t\r\n\tmd5size=" << md5size << "\r\n\tsplitsize=" << splitsize << "\r\n";
    m << "file=" << name << "\r\n\tname=" << name << "\r\n\tsize=" << data.size() << "\r\n";
    if (split) m << "\ttransportitem=t\r\n";
    if (!m) return 1;
  }
  return 0;
}
