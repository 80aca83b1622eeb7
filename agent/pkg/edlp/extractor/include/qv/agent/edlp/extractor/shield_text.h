// Document text from the scanning service, for Options::parse_text. A
// library of its own so the extractor itself does not pull in gRPC.
#pragma once

#include "qv/agent/edlp/extractor/extractor.h"

namespace qv::agent::edlp::extractor {

// The opened file's text through the agent's scanning-service bridge, looked up at each
// call (a service not yet connected answers with the bridge's error).
ParseOpenedText ShieldParseText();

}  // namespace qv::agent::edlp::extractor
