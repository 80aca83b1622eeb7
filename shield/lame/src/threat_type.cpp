/*
 * Turns a dotted engine signature name into a class and a short description. The name is cut at
 * its dots and its second piece is looked up in a fixed table; names of fewer than three pieces
 * and categories not in the table become "Malware".
 */
#include "lame/threat_type.h"

#include <vector>

namespace lame {
namespace {

struct CategoryClass {
  std::string_view category;
  std::string_view type;
};

// ClamAV's category names (its signature naming guide) to the SDK's classes.
constexpr CategoryClass kClasses[] = {
    {"Trojan", "Trojan"},      {"Virus", "Virus"},         {"Worm", "Virus"},
    {"Adware", "Adware"},      {"Ransomware", "Ransom"},   {"Spyware", "Spyware"},
    {"Keylogger", "Spyware"},  {"Infostealer", "Stealer"}, {"Dropper", "Dropper"},
    {"Downloader", "Downloader"}, {"Tool", "HackTool"},    {"Exploit", "Exploit"},
    {"Backdoor", "Backdoor"},  {"Phishing", "Hoax"},       {"Spam", "Spammer"},
    {"Packed", "Riskware"},    {"PUA", "Riskware"},        {"Coinminer", "Trojan"},
    {"Junk", "Junk"},          {"Joke", "Junk"},
};

// The pieces are views into `s` and stay valid only as long as its characters do. There is always
// at least one piece: "" gives one empty piece, and "a..b" gives "a", "" and "b".
std::vector<std::string_view> Split(std::string_view s) {
  std::vector<std::string_view> out;
  size_t i = 0;
  for (;;) {
    size_t j = s.find('.', i);
    out.push_back(s.substr(i, j == std::string_view::npos ? std::string_view::npos : j - i));
    if (j == std::string_view::npos) break;
    i = j + 1;
  }
  return out;
}

}  // namespace

Verdict ClassifyVerdict(std::string_view engine_name) {
  auto parts = Split(engine_name);
  // "PUA.Win.Packer.X": the PUA prefix is the class.
  if (parts.size() >= 3 && parts[0] == "PUA") return {"Riskware", "potentially unwanted " + std::string(parts[1])};
  if (parts.size() < 3) return {"Malware", "malware"};
  std::string platform(parts[0]), category(parts[1]);
  for (const auto& c : kClasses) {
    if (c.category == category) return {std::string(c.type), platform + " " + category};
  }
  // An unlisted category still shows in the description: "Win.Test.EICAR_NDB-1" gives "Malware"
  // and "Win Test".
  return {"Malware", platform + " " + category};
}

}  // namespace lame
