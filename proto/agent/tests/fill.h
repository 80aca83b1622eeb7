// Test helper: fills every field of a message (one member per oneof, picked
// by `variant`) with non-zero values, down to a bounded depth.
#pragma once

#include <google/protobuf/message.h>

#include <string>
#include <vector>

namespace qv::agentproto::testing {

void Fill(google::protobuf::Message* m, int variant, int max_depth = 6);

// How many variants cover every oneof member at least once.
int VariantCount(const google::protobuf::Descriptor* d);

// Names of every field set anywhere in the message tree; with `full`, the
// fields' full names (map entries included).
std::vector<std::string> SetFieldNames(const google::protobuf::Message& m, bool full = false);

// Full names of every field of every message type reachable from `root`.
std::vector<std::string> ReachableFields(const google::protobuf::Descriptor* root);

std::string Hex(std::string_view bytes);
std::string Unhex(std::string_view hex);

}  // namespace qv::agentproto::testing
