/*
 * Connects the extractor to the scanning service: the returned function sends the path together
 * with the device and node number of the open descriptor, then passes back the parsed text or the
 * bridge's error.
 */
#include "qv/agent/bridge/shield/daemon_job.h"
#include "qv/agent/edlp/extractor/shield_text.h"

namespace qv::agent::edlp::extractor {

ParseOpenedText ShieldParseText() {
  return [](const Context& ctx, std::chrono::system_clock::time_point deadline,
            const ExaminedFile& f) -> Result<std::string> {
    auto bridge = bridge::shield::DefaultQuorvaneShieldBridge();
    // Checked on each call, so a function obtained before the bridge exists works once it does.
    if (!bridge) return bridge::shield::ErrInvalidGrpcClient();
    bridge::shield::pb::ParseFileTextRequest req;
    req.set_file_path(f.path());
    req.set_device(static_cast<uint64_t>(f.status().st_dev));
    req.set_inode(static_cast<uint64_t>(f.status().st_ino));
    auto rep = bridge->ParseFileText(bridge::shield::CallCtx{ctx, deadline}, req);
    if (!rep.ok()) return rep.error();
    return rep->parsed_text();
  };
}

}  // namespace qv::agent::edlp::extractor
