#include "qv/wifi/wired_profile.h"

#include <openssl/bio.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <charconv>

#include "qv/helper/cipher.h"

namespace qv::wifi {
namespace {

constexpr char kCertUUID[] = "D932A8AC-A3B9-48E7-8DD2-0FFC3DF6BF68";
constexpr char kWiredUUID[] = "3275534E-00A8-4B12-8B44-A4D8DE839205";

std::string CommonName(X509* cert) {
  X509_NAME* name = X509_get_subject_name(cert);
  int idx = X509_NAME_get_index_by_NID(name, NID_commonName, -1);
  if (idx < 0) return "";
  ASN1_STRING* data = X509_NAME_ENTRY_get_data(X509_NAME_get_entry(name, idx));
  unsigned char* utf8 = nullptr;
  int n = ASN1_STRING_to_UTF8(&utf8, data);
  if (n < 0) return "";
  std::string out(reinterpret_cast<char*>(utf8), static_cast<size_t>(n));
  OPENSSL_free(utf8);
  return out;
}

// Length of the UTF-8 sequence at s[i] that XML may hold; 0 when none.
size_t XmlChar(std::string_view s, size_t i) {
  auto c = static_cast<unsigned char>(s[i]);
  if (c < 0x80) return (c >= 0x20 || c == '\t' || c == '\n' || c == '\r') ? 1 : 0;
  size_t n = c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : c >= 0xC2 ? 2 : 0;
  if (n == 0 || c > 0xF4 || i + n > s.size()) return 0;
  uint32_t cp = c & (0x7F >> n);
  for (size_t k = 1; k < n; ++k) {
    auto b = static_cast<unsigned char>(s[i + k]);
    if ((b & 0xC0) != 0x80) return 0;
    cp = (cp << 6) | (b & 0x3F);
  }
  bool overlong = (n == 3 && cp < 0x800) || (n == 4 && cp < 0x10000);
  bool invalid = (cp >= 0xD800 && cp <= 0xDFFF) || cp > 0x10FFFF || cp == 0xFFFE || cp == 0xFFFF;
  return overlong || invalid ? 0 : n;
}

void Line(std::string& out, int depth, std::string_view text) {
  out.append(static_cast<size_t>(depth), '\t');
  out += text;
  out += '\n';
}
void Key(std::string& out, int depth, std::string_view key) { Line(out, depth, "<key>" + std::string(key) + "</key>"); }
void String(std::string& out, int depth, std::string_view key, std::string_view value) {
  Key(out, depth, key);
  Line(out, depth, "<string>" + XmlEscape(value) + "</string>");
}
void Integer(std::string& out, int depth, std::string_view key, int value) {
  Key(out, depth, key);
  Line(out, depth, "<integer>" + std::to_string(value) + "</integer>");
}
void Bool(std::string& out, int depth, std::string_view key, bool value) {
  Key(out, depth, key);
  Line(out, depth, value ? "<true/>" : "<false/>");
}

void CertificatePayload(std::string& out, const Certificate& ca) {
  Line(out, 2, "<dict>");
  String(out, 3, "PayloadCertificateFileName", "ca.crt");
  Key(out, 3, "PayloadContent");
  Line(out, 3, "<data>" + helper::Base64Encode(ca.der) + "</data>");
  String(out, 3, "PayloadDisplayName", ca.common_name);
  String(out, 3, "PayloadIdentifier", std::string("com.apple.security.root.") + kCertUUID);
  String(out, 3, "PayloadType", "com.apple.security.root");
  String(out, 3, "PayloadUUID", kCertUUID);
  Integer(out, 3, "PayloadVersion", 1);
  Line(out, 2, "</dict>");
}

void EapConfiguration(std::string& out, const std::string& username, const std::string& password,
                      const std::vector<std::string>& trusted_names, bool with_ca) {
  Key(out, 3, "EAPClientConfiguration");
  Line(out, 3, "<dict>");
  Key(out, 4, "AcceptEAPTypes");
  Line(out, 4, "<array>");
  Line(out, 5, "<integer>25</integer>");
  Line(out, 4, "</array>");
  if (with_ca) {
    Key(out, 4, "PayloadCertificateAnchorUUID");
    Line(out, 4, "<array>");
    Line(out, 5, std::string("<string>") + kCertUUID + "</string>");
    Line(out, 4, "</array>");
  }
  String(out, 4, "TLSMaximumVersion", "1.2");
  String(out, 4, "TLSMinimumVersion", "1.0");
  Key(out, 4, "TLSTrustedServerNames");
  Line(out, 4, "<array>");
  out += ConvertArrayToXmlArray(trusted_names);
  Line(out, 4, "</array>");
  String(out, 4, "OuterIdentity", username);
  String(out, 4, "UserName", username);
  String(out, 4, "UserPassword", password);
  Line(out, 3, "</dict>");
}

}  // namespace

std::optional<Certificate> CertFromPEM(std::string_view pem) {
  BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
  if (!bio) return std::nullopt;
  std::optional<Certificate> found;
  for (;;) {
    char* name = nullptr;
    char* header = nullptr;
    unsigned char* data = nullptr;
    long len = 0;
    if (PEM_read_bio(bio, &name, &header, &data, &len) != 1) break;
    if (std::string_view(name) == "CERTIFICATE" && header[0] == '\0') {
      const unsigned char* p = data;
      X509* cert = d2i_X509(nullptr, &p, len);
      if (cert) {
        found = Certificate{std::string(reinterpret_cast<char*>(data), static_cast<size_t>(len)), CommonName(cert)};
        X509_free(cert);
      }
    }
    OPENSSL_free(name);
    OPENSSL_free(header);
    OPENSSL_free(data);
    if (found) break;
  }
  BIO_free(bio);
  return found;
}

bool SupportsGlobalEthernet(std::string_view v) {
  if (v.empty()) return true;
  auto number = [](std::string_view piece) {
    int n = 0;
    auto [p, ec] = std::from_chars(piece.data(), piece.data() + piece.size(), n);
    return ec == std::errc() && p == piece.data() + piece.size() ? n : 0;
  };
  size_t dot = v.find('.');
  int major = number(v.substr(0, dot));
  int minor = 0;
  if (dot != std::string_view::npos) {
    std::string_view rest = v.substr(dot + 1);
    minor = number(rest.substr(0, rest.find('.')));
  }
  return major >= 11 || (major == 10 && minor > 12);
}

std::string XmlEscape(std::string_view s) {
  std::string out;
  for (size_t i = 0; i < s.size();) {
    size_t n = XmlChar(s, i);
    if (n == 0) {
      out += "\uFFFD";
      ++i;
      continue;
    }
    switch (s[i]) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&#34;"; break;
      case '\'': out += "&#39;"; break;
      case '\t': out += "&#x9;"; break;
      case '\n': out += "&#xA;"; break;
      case '\r': out += "&#xD;"; break;
      default: out.append(s.substr(i, n));
    }
    i += n;
  }
  return out;
}

std::string ConvertArrayToXmlArray(const std::vector<std::string>& names) {
  std::string out;
  for (const auto& n : names) Line(out, 5, "<string>" + XmlEscape(n) + "</string>");
  return out;
}

std::string BuildWiredProfile(const std::string& username, const std::string& password,
                              const std::vector<std::string>& trusted_names, const std::optional<Certificate>& ca,
                              bool global_ethernet) {
  const std::string type =
      global_ethernet ? "com.apple.globalethernet.managed" : "com.apple.firstactiveethernet.managed";
  std::string out =
      "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
      "<!DOCTYPE plist PUBLIC \"-//Apple//DTD PLIST 1.0//EN\" \"http://www.apple.com/DTDs/PropertyList-1.0.dtd\">\n"
      "<plist version=\"1.0\">\n";
  Line(out, 0, "<dict>");
  Key(out, 1, "PayloadContent");
  Line(out, 1, "<array>");
  if (ca) CertificatePayload(out, *ca);
  Line(out, 2, "<dict>");
  Bool(out, 3, "AutoJoin", true);
  Bool(out, 3, "CaptiveBypass", false);
  Bool(out, 3, "DisableAssociationMACRandomization", true);
  EapConfiguration(out, username, password, trusted_names, ca.has_value());
  String(out, 3, "Interface", global_ethernet ? "GlobalEthernet" : "FirstActiveEthernet");
  String(out, 3, "PayloadDisplayName", "802.1x Wired");
  String(out, 3, "PayloadIdentifier", type + "." + kWiredUUID);
  String(out, 3, "PayloadType", type);
  String(out, 3, "PayloadUUID", kWiredUUID);
  Integer(out, 3, "PayloadVersion", 1);
  Key(out, 3, "SetupModes");
  Line(out, 3, "<array>");
  Line(out, 4, "<string>System</string>");
  Line(out, 3, "</array>");
  Line(out, 2, "</dict>");
  Line(out, 1, "</array>");
  String(out, 1, "PayloadDisplayName", "802.1x Wired");
  String(out, 1, "PayloadIdentifier", kWiredProfileId);
  String(out, 1, "PayloadScope", "System");
  String(out, 1, "PayloadType", "Configuration");
  String(out, 1, "PayloadUUID", "40FBDC66-1C94-4E76-A8F9-734766D361B3");
  Integer(out, 1, "PayloadVersion", 1);
  Line(out, 0, "</dict>");
  out += "</plist>\n";
  return out;
}

}  // namespace qv::wifi
