#include "json_reader.h"

#include <charconv>

#include "qv/gotext.h"
#include "text_scan.h"

namespace qv::ipc {
namespace {

constexpr int kMaxDepth = 512;

void AppendRune(std::string& out, char32_t r) {
  if (r < 0x80) {
    out += static_cast<char>(r);
  } else if (r < 0x800) {
    out += static_cast<char>(0xc0 | (r >> 6));
    out += static_cast<char>(0x80 | (r & 0x3f));
  } else if (r < 0x10000) {
    out += static_cast<char>(0xe0 | (r >> 12));
    out += static_cast<char>(0x80 | ((r >> 6) & 0x3f));
    out += static_cast<char>(0x80 | (r & 0x3f));
  } else {
    out += static_cast<char>(0xf0 | (r >> 18));
    out += static_cast<char>(0x80 | ((r >> 12) & 0x3f));
    out += static_cast<char>(0x80 | ((r >> 6) & 0x3f));
    out += static_cast<char>(0x80 | (r & 0x3f));
  }
}

int Hex(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

void JsonReader::Space() {
  while (i_ < s_.size() && (s_[i_] == ' ' || s_[i_] == '\t' || s_[i_] == '\n' || s_[i_] == '\r')) i_++;
}

bool JsonReader::Take(char c) {
  Space();
  if (i_ < s_.size() && s_[i_] == c) {
    i_++;
    return true;
  }
  return false;
}

bool JsonReader::AtEnd() {
  Space();
  return i_ == s_.size();
}

bool JsonReader::Null() {
  Space();
  if (s_.substr(i_, 4) != "null") return false;
  i_ += 4;
  return true;
}

bool JsonReader::Key(std::string_view& key) {
  Space();
  size_t start = i_ + 1;
  if (i_ >= s_.size() || s_[i_] != '"') return false;
  // Plain keys are compared in place; only keys with escapes are decoded.
  size_t end = start;
  while (end < s_.size() && s_[end] != '"' && s_[end] != '\\' && static_cast<unsigned char>(s_[end]) >= 0x20 &&
         static_cast<unsigned char>(s_[end]) < 0x80)
    end++;
  if (end < s_.size() && s_[end] == '"') {
    key = s_.substr(start, end - start);
    i_ = end + 1;
    return true;
  }
  key_.clear();
  if (!StringInto(&key_)) return false;
  key = key_;
  return true;
}

bool JsonReader::String(std::string& out) {
  if (Null()) return true;
  out.clear();
  return StringInto(&out);
}

bool JsonReader::StringInto(std::string* out) {
  Space();
  if (i_ >= s_.size() || s_[i_] != '"') return false;
  i_++;
  while (i_ < s_.size()) {
    unsigned char c = static_cast<unsigned char>(s_[i_]);
    if (c == '"') {
      i_++;
      return true;
    }
    if (c < 0x20) return false;
    if (c >= 0x80) {
      char32_t r;
      size_t n = DecodeRune(s_, i_, r);
      if (out) AppendRune(*out, n == 0 ? U'\uFFFD' : r);
      i_ += n == 0 ? 1 : n;
      continue;
    }
    if (c != '\\') {
      // A run of plain characters at once.
      size_t j = i_ + PlainRun<false>(s_.substr(i_));
      if (out) out->append(s_.substr(i_, j - i_));
      i_ = j;
      continue;
    }
    if (++i_ >= s_.size()) return false;
    char e = s_[i_++];
    char plain = 0;
    switch (e) {
      case '"': plain = '"'; break;
      case '\\': plain = '\\'; break;
      case '/': plain = '/'; break;
      case 'b': plain = '\b'; break;
      case 'f': plain = '\f'; break;
      case 'n': plain = '\n'; break;
      case 'r': plain = '\r'; break;
      case 't': plain = '\t'; break;
      case 'u': break;
      default: return false;
    }
    if (plain) {
      if (out) *out += plain;
      continue;
    }
    auto hex4 = [&](char32_t& v) {
      if (i_ + 4 > s_.size()) return false;
      v = 0;
      for (int k = 0; k < 4; k++) {
        int h = Hex(s_[i_ + k]);
        if (h < 0) return false;
        v = v * 16 + static_cast<char32_t>(h);
      }
      i_ += 4;
      return true;
    };
    char32_t r;
    if (!hex4(r)) return false;
    if (r >= 0xd800 && r < 0xdc00 && s_.substr(i_, 2) == "\\u") {
      size_t back = i_;
      i_ += 2;
      char32_t lo;
      if (hex4(lo) && lo >= 0xdc00 && lo < 0xe000) {
        r = 0x10000 + ((r - 0xd800) << 10) + (lo - 0xdc00);
      } else {
        i_ = back;  // a lone high surrogate; the next escape stands alone
        r = 0xfffd;
      }
    } else if (r >= 0xd800 && r < 0xe000) {
      r = 0xfffd;
    }
    if (out) AppendRune(*out, r);
  }
  return false;
}

bool JsonReader::Number(std::string_view& text, bool& integral) {
  Space();
  size_t start = i_;
  integral = true;
  if (i_ < s_.size() && s_[i_] == '-') i_++;
  auto digits = [&] {
    size_t d = i_;
    while (i_ < s_.size() && s_[i_] >= '0' && s_[i_] <= '9') i_++;
    return i_ - d;
  };
  if (i_ < s_.size() && s_[i_] == '0') {
    i_++;
  } else if (digits() == 0) {
    return false;
  }
  if (i_ < s_.size() && s_[i_] == '.') {
    i_++;
    integral = false;
    if (digits() == 0) return false;
  }
  if (i_ < s_.size() && (s_[i_] == 'e' || s_[i_] == 'E')) {
    i_++;
    integral = false;
    if (i_ < s_.size() && (s_[i_] == '+' || s_[i_] == '-')) i_++;
    if (digits() == 0) return false;
  }
  text = s_.substr(start, i_ - start);
  return true;
}

template <class T>
bool JsonReader::Integer(T& out) {
  if (Null()) return true;
  std::string_view t;
  bool integral;
  if (!Number(t, integral) || !integral) return false;
  T v;
  auto [p, ec] = std::from_chars(t.data(), t.data() + t.size(), v);
  if (ec != std::errc() || p != t.data() + t.size()) return false;  // out of range, or "-" for unsigned
  out = v;
  return true;
}

bool JsonReader::Int(int64_t& out) { return Integer(out); }
bool JsonReader::UInt(uint64_t& out) { return Integer(out); }

bool JsonReader::Bool(bool& out) {
  if (Null()) return true;
  Space();
  if (s_.substr(i_, 4) == "true") {
    i_ += 4;
    out = true;
    return true;
  }
  if (s_.substr(i_, 5) == "false") {
    i_ += 5;
    out = false;
    return true;
  }
  return false;
}

bool JsonReader::Skip() { return SkipDepth(0); }

bool JsonReader::SkipDepth(int depth) {
  if (depth > kMaxDepth) return false;
  Space();
  if (i_ >= s_.size()) return false;
  switch (s_[i_]) {
    case '{': return Object([&](std::string_view) { return SkipDepth(depth + 1); });
    case '[': return Array([&] { return SkipDepth(depth + 1); });
    case '"': return StringInto(nullptr);
    case 't':
    case 'f': {
      bool b;
      return Bool(b);
    }
    case 'n': return Null();
    default: {
      std::string_view t;
      bool integral;
      return Number(t, integral);
    }
  }
}

}  // namespace qv::ipc
