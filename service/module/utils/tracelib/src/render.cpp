/*
 * Turns a trace's probes into the text shown to the user. The probes of each row are first merged
 * into one group per answering address, with counts and times, and the text is then built from
 * those groups alone. The entry point at the end runs the trace with fixed settings and chains
 * both steps.
 */
#include <fmt/format.h>

#include <map>

#include "qv/gotext.h"
#include "qv/utils/tracelib.h"

namespace qv::tracelib {

namespace {

constexpr auto kWindow = std::chrono::seconds(1);
constexpr int kMaxTTL = 32;
constexpr int kPasses = 3;

}  // namespace

std::vector<std::vector<MHop>> AggregateMulti(const std::vector<std::vector<Hop>>& rows) {
  std::vector<std::vector<MHop>> out;
  out.reserve(rows.size());
  for (const auto& row : rows) {
    std::vector<MHop> groups;
    std::map<std::string, size_t> index;  // address text -> group
    std::vector<std::chrono::nanoseconds> sums;
    for (const Hop& h : row) {
      // emplace leaves an existing entry alone, so the index of an address is fixed by its first
      // probe; unanswered probes meet under the empty address.
      auto [it, fresh] = index.emplace(h.Addr, groups.size());
      if (fresh) {
        MHop g;
        g.Addr = h.Addr;
        g.Host = h.Host;
        g.AS = h.AS;
        g.Final = h.Final;
        groups.push_back(g);
        sums.emplace_back(0);
      }
      MHop& g = groups[it->second];
      auto& sum = sums[it->second];
      g.Total++;
      if (h.Down) {
        g.Down++;
      } else if (h.Timeout || !h.Error.ok()) {
        g.Lost++;
      } else {
        sum += h.RTT;
        if (h.RTT > g.MaxRTT) g.MaxRTT = h.RTT;
        // Zero stands for "no time yet"; without that test the minimum would stay at its initial
        // 0.
        if (g.MinRTT.count() == 0 || g.MinRTT > h.RTT) g.MinRTT = h.RTT;
      }
      g.Final = g.Final || h.Final;
      // Skipped while every probe so far is lost, which would divide by zero.
      if (g.Lost < g.Total) g.AvgRTT = sum / (g.Total - g.Lost);
    }
    out.push_back(std::move(groups));
  }
  return out;
}

std::string RenderTrace(const std::string& host, const std::string& dest, const std::vector<std::vector<MHop>>& rows,
                        int max_ttl) {
  std::string out = fmt::format("traceroute to {} ({}), {} hops max\n", host, dest, max_ttl);
  for (size_t n = 0; n < rows.size(); n++) {
    const std::string label = fmt::format("{}.", n + 1);
    // Blanks as wide as the label, so "12." gives three.
    const std::string indent(label.size(), ' ');
    for (size_t i = 0; i < rows[n].size(); i++) {
      const MHop& g = rows[n][i];
      const std::string& lead = i == 0 ? label : indent;
      if (g.Addr.empty()) {
        out += lead + "  * * *\n";
      } else {
        out += fmt::format("{} ({}) {} {}\n", lead, g.Addr, GoDuration(g.MinRTT), GoDuration(g.MaxRTT));
      }
    }
  }
  return out;
}

std::string RunTraceHost(const std::string& host, const TraceOptions& options) {
  auto trace = RunPTrace(host, kWindow, kMaxTTL, kPasses, options);
  if (!trace.ok()) return "Traceroute error: " + trace.error().Text();
  return RenderTrace(host, trace->Dest, AggregateMulti(trace->Rows), kMaxTTL);
}

}  // namespace qv::tracelib
