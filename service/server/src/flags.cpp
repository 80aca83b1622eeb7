#include "qv/server/flags.h"

namespace qv::server {

std::string Usage(const std::string& program) {
  return "Usage of " + program +
         ":\n"
         "  -build\n"
         "    \tget build\n"
         "  -service string\n"
         "    \tControl the system service.\n"
         "  -version\n"
         "    \tget version\n";
}

namespace {

FlagParse Fail(const std::string& program, const std::string& complaint) {
  FlagParse p;
  p.exit_status = 2;
  p.message = (complaint.empty() ? "" : complaint + "\n") + Usage(program);
  return p;
}

// Go accepts these texts for a switch given as -name=value.
bool ParseBool(const std::string& v, bool* out) {
  static const char* kTrue[] = {"1", "t", "T", "TRUE", "true", "True"};
  static const char* kFalse[] = {"0", "f", "F", "FALSE", "false", "False"};
  for (auto t : kTrue)
    if (v == t) return *out = true, true;
  for (auto f : kFalse)
    if (v == f) return *out = false, true;
  return false;
}

}  // namespace

FlagParse ParseFlags(const std::string& program, const std::vector<std::string>& args) {
  FlagParse p;
  for (size_t i = 0; i < args.size(); i++) {
    const std::string& a = args[i];
    if (a.size() < 2 || a[0] != '-') break;
    if (a == "--") break;
    std::string name = a.substr(a[1] == '-' ? 2 : 1);
    if (name.empty() || name[0] == '-' || name[0] == '=') return Fail(program, "bad flag syntax: " + a);
    std::string value;
    bool has_value = false;
    if (auto eq = name.find('='); eq != std::string::npos) {
      value = name.substr(eq + 1);
      name = name.substr(0, eq);
      has_value = true;
    }
    if (name == "help" || name == "h") return Fail(program, "");
    if (name == "version" || name == "build") {
      bool on = true;
      if (has_value && !ParseBool(value, &on))
        return Fail(program, "invalid boolean value \"" + value + "\" for -" + name + ": parse error");
      (name == "version" ? p.flags.getVersion : p.flags.getBuild) = on;
    } else if (name == "service") {
      if (!has_value) {
        if (i + 1 >= args.size()) return Fail(program, "flag needs an argument: -service");
        value = args[++i];
      }
      p.flags.svcFlag = value;
    } else {
      return Fail(program, "flag provided but not defined: -" + name);
    }
  }
  return p;
}

}  // namespace qv::server
