// qv-trace <host>...: the trace text of each host, traced at once when there
// are several, printed in the order given, each followed by a line "--".
// qv-trace --rows <host>: the probes of one trace instead, one line each:
// "<ttl> <pass> <address or -> <flags>", flags from F (final), D (down),
// T (timeout), E (error).
#include <cstdio>
#include <string>
#include <vector>

#include "qv/thread.h"
#include "qv/utils/tracelib.h"

int main(int argc, char** argv) {
  std::vector<std::string> hosts(argv + 1, argv + argc);
  bool rows = !hosts.empty() && hosts[0] == "--rows";
  if (rows) hosts.erase(hosts.begin());
  if (hosts.empty() || (rows && hosts.size() != 1)) {
    std::fputs("usage: qv-trace <host>... | qv-trace --rows <host>\n", stderr);
    return 2;
  }
  if (rows) {
    auto t = qv::tracelib::RunPTrace(hosts[0], std::chrono::seconds(1), 32, 3);
    if (!t.ok()) {
      std::fprintf(stderr, "%s\n", t.error().Text().c_str());
      return 1;
    }
    std::printf("dest %s\n", t->Dest.c_str());
    for (size_t i = 0; i < t->Rows.size(); i++) {
      for (size_t p = 0; p < t->Rows[i].size(); p++) {
        const auto& h = t->Rows[i][p];
        std::string flags = std::string(h.Final ? "F" : "") + (h.Down ? "D" : "") + (h.Timeout ? "T" : "") +
                            (h.Error.ok() ? "" : "E");
        std::printf("%zu %zu %s %s\n", i + 1, p, h.Addr.empty() ? "-" : h.Addr.c_str(), flags.c_str());
      }
    }
    return 0;
  }
  std::vector<std::string> texts(hosts.size());
  {
    std::vector<qv::Thread> traces;
    for (size_t i = 0; i < hosts.size(); i++)
      traces.emplace_back("trace", [&, i] { texts[i] = qv::tracelib::RunTraceHost(hosts[i]); });
  }
  for (const auto& t : texts) std::printf("%s--\n", t.c_str());
  return 0;
}
