// The wired 802.1X configuration profile (a property list) and its parts.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qv::wifi {

inline constexpr char kWiredProfileId[] = "dunvise.profile.DD9B699A-9DD7-4175-ADDB-769DA4AA657D";

struct Certificate {
  std::string der;
  std::string common_name;
};

// The first CERTIFICATE block without headers that parses as X.509.
std::optional<Certificate> CertFromPEM(std::string_view pem);

// Whether the system version knows the global Ethernet payload (11 and later,
// 10.13 and later). An empty text (the version could not be read) counts as yes.
bool SupportsGlobalEthernet(std::string_view product_version);

// Text escaped for XML; characters XML cannot hold (control characters,
// bytes that are not UTF-8) become U+FFFD.
std::string XmlEscape(std::string_view s);
std::string ConvertArrayToXmlArray(const std::vector<std::string>& names);

std::string BuildWiredProfile(const std::string& username, const std::string& password,
                              const std::vector<std::string>& trusted_names, const std::optional<Certificate>& ca,
                              bool global_ethernet);

}  // namespace qv::wifi
