// agentproto: decodes, encodes and validates the agent's policy and event
// messages, for tests and for people debugging what the agent received.
#include <google/protobuf/io/tokenizer.h>
#include <google/protobuf/text_format.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iostream>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

#include "qv/agentproto/agentproto.h"
#include "qv/agentproto/validate.h"

namespace ap = qv::agentproto;

namespace {

constexpr char kUsage[] =
    "usage: agentproto [--hex] <command> <type> [file]\n"
    "       agentproto types\n"
    "commands:\n"
    "  decode    binary encoding in, protobuf text out\n"
    "  encode    protobuf text in, binary encoding out\n"
    "  validate  binary encoding in, first broken field rule out\n"
    "  json      binary encoding in, debug JSON out\n"
    "The input is the file, or standard input when none is given.\n"
    "--hex reads and writes the binary encoding as hex digits.\n"
    "<type> is a full message name or a unique tail of one (cfg.v2.AVCfg).\n";

class Collector : public google::protobuf::io::ErrorCollector {
 public:
  void AddError(int line, int column, const std::string& message) override {
    if (text.empty()) text = std::to_string(line + 1) + ":" + std::to_string(column + 1) + ": " + message;
  }
  std::string text;
};

// Standard input when `path` is empty. A folder is refused (reading one
// fails in ways the stream library does not report cleanly); pipes and
// devices are read like files.
std::string ReadInput(const std::string& path, std::string* out) {
  // The returned text is the error, and empty means success. Empty input is thus not a failure.
  if (path.empty()) {
    out->assign(std::istreambuf_iterator<char>(std::cin), std::istreambuf_iterator<char>());
    return {};
  }
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return "cannot read " + path + ": " + std::strerror(errno);
  if (S_ISDIR(st.st_mode)) return "cannot read " + path + ": is a directory";
  std::ifstream in(path, std::ios::binary);
  if (!in) return "cannot read " + path;
  out->assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  if (in.bad()) return "cannot read " + path;
  return {};
}

// Spaces and line breaks are skipped wherever they stand, even within a pair: "0a 1 b" gives the
// bytes 0x0a and 0x1b. Any other character, or an odd count of digits, sets ok to false and gives
// an empty result. The newline that ToHex adds is accepted.
std::string FromHex(const std::string& text, bool* ok) {
  std::string out;
  std::string digits;
  for (char c : text) {
    // The cast is needed because a negative char is not a valid argument to isxdigit.
    if (std::isxdigit(static_cast<unsigned char>(c))) {
      digits += c;
    } else if (!std::isspace(static_cast<unsigned char>(c))) {
      *ok = false;
      return {};
    }
  }
  *ok = digits.size() % 2 == 0;
  for (size_t i = 0; *ok && i < digits.size(); i += 2) {
    out += static_cast<char>(std::stoi(digits.substr(i, 2), nullptr, 16));
  }
  return out;
}

// Writes the high half of each byte first: 0xa5 gives kHex[10] and kHex[5], "a5". Bytes are taken
// as unsigned, since a negative value would index before the table.
std::string ToHex(const std::string& bytes) {
  static const char kHex[] = "0123456789abcdef";
  std::string out;
  for (unsigned char c : bytes) {
    out += kHex[c >> 4];
    out += kHex[c & 15];
  }
  return out + "\n";
}

// Messages go to standard error, which keeps standard output for results. Code 1 means that the
// input failed, 2 that the tool was called wrongly.
int Fail(const std::string& text, int code = 1) {
  std::cerr << "agentproto: " << text << "\n";
  return code;
}

int Types() {
  for (const auto* d : ap::RootMessages()) std::cout << d->full_name() << "\n";
  return 0;
}

// Parses the text into msg, then encodes it. Nothing is printed until both have worked, so a
// failure leaves no partial output.
int Encode(google::protobuf::Message* msg, const std::string& input, bool hex) {
  google::protobuf::TextFormat::Parser parser;
  // As deep as the decoder accepts, and no deeper: what encode writes,
  // decode reads back, and deep text cannot run the parser off the stack.
  parser.SetRecursionLimit(ap::kMaxNestingDepth);
  Collector errors;
  parser.RecordErrorsTo(&errors);
  if (!parser.ParseFromString(input, msg)) return Fail("text: " + errors.text);
  auto bytes = ap::Encode(*msg);
  if (!bytes.ok()) return Fail(bytes.error().Text());
  // The raw encoding gets no newline, which would be one more byte of data; the hex form ends with
  // one.
  std::cout << (hex ? ToHex(*bytes) : *bytes);
  return 0;
}

// Serves the three commands that start from the binary encoding. All of them decode first, so
// input that does not decode fails the same way for each. The input is taken by value because the
// hex form is replaced by its bytes.
int FromBinary(const std::string& command, google::protobuf::Message* msg, std::string input, bool hex) {
  if (hex) {
    bool ok = true;
    input = FromHex(input, &ok);
    if (!ok) return Fail("input is not an even count of hex digits");
  }
  qv::Error err = ap::Decode(input, msg);
  if (!err.ok()) return Fail(err.Text());
  if (command == "decode") {
    google::protobuf::TextFormat::Printer printer;
    // Keeps valid UTF-8 readable instead of printing it as octal escapes.
    printer.SetUseUtf8StringEscaping(true);
    std::string text;
    printer.PrintToString(*msg, &text);
    std::cout << text;
    return 0;
  }
  if (command == "json") {
    std::cout << ap::DebugJson(*msg) << "\n";
    return 0;
  }
  // Only validate can get here: main refuses unknown commands and sends encode elsewhere, and the
  // other two have returned. An empty verdict means that no rule is broken.
  auto verdict = ap::Validate(*msg);
  if (!verdict) {
    std::cout << "valid\n";
    return 0;
  }
  // A broken rule is the answer asked for, so it goes to standard output, but the exit code of 1
  // lets a script tell it from "valid".
  std::cout << verdict->ErrorName() << ": " << verdict->Error() << "\n";
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  bool hex = false;
  // Recognised only as the first argument. Anywhere later it is taken for a command, a type or a
  // file name.
  if (!args.empty() && args[0] == "--hex") {
    hex = true;
    args.erase(args.begin());
  }
  // The one command without a type, so it is handled before the count of arguments is checked.
  if (args.size() == 1 && args[0] == "types") return Types();
  if (args.size() < 2 || args.size() > 3) return Fail(std::string("bad arguments\n") + kUsage, 2);
  const std::string& command = args[0];
  if (command != "decode" && command != "encode" && command != "validate" && command != "json") {
    return Fail("unknown command " + command + "\n" + kUsage, 2);
  }
  // The type is looked up before any input is read, so a mistyped name fails at once instead of
  // waiting on standard input.
  auto type = ap::FindMessage(args[1]);
  if (!type.ok()) return Fail(type.error().Text(), 2);
  std::string input;
  std::string path = args.size() == 3 ? args[2] : "";
  std::string failure = ReadInput(path, &input);
  if (!failure.empty()) return Fail(failure);
  // msg owns the message until main returns; the two functions below only borrow it.
  auto msg = ap::NewMessage(*type);
  if (command == "encode") return Encode(msg.get(), input, hex);
  return FromBinary(command, msg.get(), std::move(input), hex);
}
