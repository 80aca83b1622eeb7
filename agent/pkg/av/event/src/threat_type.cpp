/*
 * Maps the scanner's malware type string to a policy threat type by an exact, case-sensitive table
 * lookup, with THREAT_TYPE_MALWARE for a type that has no row, the empty one included.
 */
#include <map>

#include "qv/agent/av/event/event.h"

namespace qv::agent::av::event {

cfg2::AVThreatType ThreatTypeMap(std::string_view malware_name, std::string_view malware_type) {
  static const std::map<std::string_view, cfg2::AVThreatType> kByType = {
      {"Hoax", cfg2::THREAT_TYPE_PHISHING},       {"Junk", cfg2::THREAT_TYPE_VIRUS},
      {"Virus", cfg2::THREAT_TYPE_VIRUS},         {"Adware", cfg2::THREAT_TYPE_ADWARE},
      {"Ransom", cfg2::THREAT_TYPE_RANSOM},       {"Spammer", cfg2::THREAT_TYPE_EVIL_EMAIL},
      {"Spyware", cfg2::THREAT_TYPE_HACKTOOL},    {"Stealer", cfg2::THREAT_TYPE_HACKTOOL},
      {"Dropper", cfg2::THREAT_TYPE_HACKTOOL},    {"HackTool", cfg2::THREAT_TYPE_HACKTOOL},
      {"Riskware", cfg2::THREAT_TYPE_HACKTOOL},   {"Downloader", cfg2::THREAT_TYPE_HACKTOOL},
      {"Exploit", cfg2::THREAT_TYPE_EXPLOIT},     {"Backdoor", cfg2::THREAT_TYPE_BACKDOOR},
  };
  // Decided before the table, which has no "Trojan" row, because the name matters here:
  // "CoinMiner.a" contains "Miner" and gives THREAT_TYPE_MINER, "coinminer.a" stays
  // THREAT_TYPE_TROJAN.
  if (malware_type == "Trojan") {
    return malware_name.find("Miner") != std::string_view::npos ? cfg2::THREAT_TYPE_MINER : cfg2::THREAT_TYPE_TROJAN;
  }
  auto it = kByType.find(malware_type);
  return it == kByType.end() ? cfg2::THREAT_TYPE_MALWARE : it->second;
}

}  // namespace qv::agent::av::event
