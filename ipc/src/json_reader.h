// A pull reader of JSON text that fills records field by field, without a
// document tree: decoding a message allocates only what its record keeps.
// Go's rules: null leaves a field as it is, unknown keys are skipped, a
// number with a fraction or exponent does not fit an integer field, bytes
// that are not UTF-8 read as U+FFFD.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace qv::ipc {

class JsonReader {
 public:
  explicit JsonReader(std::string_view text) : s_(text) {}

  // An object: calls field(key) for each member, which must read the value.
  // A null reads as an empty object. False on any error.
  template <class F>
  bool Object(F&& field) {
    if (Null()) return true;
    if (!Take('{')) return false;
    if (Take('}')) return true;
    do {
      std::string_view key;
      if (!Key(key) || !Take(':') || !field(key)) return false;
    } while (Take(','));
    return Take('}');
  }
  // An array: calls item() for each element, which must read it.
  template <class F>
  bool Array(F&& item) {
    if (Null()) return true;
    if (!Take('[')) return false;
    if (Take(']')) return true;
    do {
      if (!item()) return false;
    } while (Take(','));
    return Take(']');
  }
  bool String(std::string& out);
  bool Int(int64_t& out);
  bool UInt(uint64_t& out);
  bool Bool(bool& out);
  // Any value, read and dropped.
  bool Skip();
  // True when only white space is left.
  bool AtEnd();
  // True (and consumed) when the next value is null.
  bool Null();

 private:
  void Space();
  bool Take(char c);
  bool Key(std::string_view& key);
  // Reads a string into out (null: keep it as it is when may_be_null).
  bool StringInto(std::string* out);
  // The text of a number; fraction or exponent noted.
  bool Number(std::string_view& text, bool& integral);
  bool SkipDepth(int depth);
  template <class T>
  bool Integer(T& out);

  std::string_view s_;
  size_t i_ = 0;
  std::string key_;  // a key that held escapes, decoded
};

}  // namespace qv::ipc
