// Maps the engine's "Platform.Category.Name-Id" verdicts to the SDK's threat
// classes, the texts the agent's event builder knows ("Trojan", "Virus", ...).
#pragma once

#include <string>
#include <string_view>

namespace lame {

struct Verdict {
  std::string type;         // SDK class; "Malware" when the category is unknown
  std::string description;  // "<platform> <category>" in words for people
};

Verdict ClassifyVerdict(std::string_view engine_name);

}  // namespace lame
