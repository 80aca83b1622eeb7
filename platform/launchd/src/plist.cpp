#include <string>

#include "qv/launchd/launchd.h"

namespace qv::launchd {
namespace {

void Key(std::string& out, const char* key) { out += std::string("\t<key>") + key + "</key>\n"; }
void String(std::string& out, std::string_view v, const char* indent = "\t") {
  out += std::string(indent) + "<string>" + EscapeXml(v) + "</string>\n";
}
void Bool(std::string& out, const char* key, bool v) {
  Key(out, key);
  out += v ? "\t<true/>\n" : "\t<false/>\n";
}

}  // namespace

std::string EscapeXml(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (char c : s) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&#34;"; break;
      case '\'': out += "&#39;"; break;
      case '\t': out += "&#x9;"; break;
      case '\n': out += "&#xA;"; break;
      case '\r': out += "&#xD;"; break;
      default: out += c;
    }
  }
  return out;
}

std::string RenderPlist(const Config& config, const std::string& executable) {
  std::string out =
      "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
      "<!DOCTYPE plist PUBLIC \"-//Apple//DTD PLIST 1.0//EN\" \"http://www.apple.com/DTDs/PropertyList-1.0.dtd\">\n"
      "<plist version=\"1.0\">\n"
      "<dict>\n";
  Key(out, "Label");
  String(out, config.name);
  Key(out, "ProgramArguments");
  out += "\t<array>\n";
  String(out, executable, "\t\t");
  for (const auto& a : config.arguments) String(out, a, "\t\t");
  out += "\t</array>\n";
  if (!config.working_directory.empty()) {
    Key(out, "WorkingDirectory");
    String(out, config.working_directory);
  }
  Bool(out, "SessionCreate", config.session_create);
  Bool(out, "KeepAlive", config.keep_alive);
  Bool(out, "RunAtLoad", config.run_at_load);
  Bool(out, "Disabled", false);
  out += "</dict>\n</plist>\n";
  return out;
}

}  // namespace qv::launchd
