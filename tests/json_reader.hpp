// A strict reader for the JSON documents our build writes (objects keep their key order), for
// tests that check such a file independently of the code that wrote it.
#pragma once

#include <cctype>
#include <cstdlib>
#include <string>
#include <utility>
#include <vector>

namespace test::json {

// A tagged record in which only the fields that match type are filled. Bool uses boolean, Number
// uses number and text, String uses text, Array uses items, and Object uses members in source
// order with duplicate keys kept.
struct Value {
  enum class Type { Null, Bool, Number, String, Array, Object } type = Type::Null;
  bool boolean = false;
  double number = 0;
  std::string text; // a string's value, or a number as written
  std::vector<Value> items;
  std::vector<std::pair<std::string, Value>> members;

  // The member called key when there is exactly one; null otherwise.
  const Value* find(const std::string& key) const {
    const Value* found = nullptr;
    for (const auto& m : members)
      if (m.first == key) {
        // A second match returns null, so a duplicated key reads as absent: {"a":1,"a":2} gives
        // null for "a".
        if (found) return nullptr;
        found = &m.second;
      }
    return found;
  }
  // Names come back in document order with duplicates included, so a test can check key order.
  std::vector<std::string> keys() const {
    std::vector<std::string> k;
    for (const auto& m : members) k.push_back(m.first);
    return k;
  }
};

class Reader {
public:
  explicit Reader(std::string text) : s(std::move(text)) {}
  // The whole text as one value; false on any syntax error or trailing text.
  bool read(Value& out) {
    // The cursor resets, so the same reader can be read again; trailing text such as "1 2" fails
    // the final i == s.size() check.
    i = 0;
    if (!value(out)) return false;
    space();
    return i == s.size();
  }

private:
  void space() {
    while (i < s.size() && std::isspace(static_cast<unsigned char>(s[i]))) ++i;
  }
  bool literal(const char* word) {
    const std::string w = word;
    // Only a prefix is matched: for "trueX", "true" is consumed and the caller then fails on the
    // leftover "X".
    if (s.compare(i, w.size(), w) != 0) return false;
    i += w.size();
    return true;
  }
  bool string(std::string& out) {
    if (i >= s.size() || s[i] != '"') return false;
    ++i;
    out.clear();
    while (i < s.size() && s[i] != '"') {
      char c = s[i++];
      // Raw control bytes end the parse, because they must arrive escaped.
      if (static_cast<unsigned char>(c) < 0x20) return false;
      if (c == '\\') {
        if (i >= s.size()) return false;
        const char e = s[i++];
        switch (e) {
        case '"':
        case '\\':
        case '/':
          c = e;
          break;
        case 'b':
          c = '\b';
          break;
        case 'f':
          c = '\f';
          break;
        case 'n':
          c = '\n';
          break;
        case 'r':
          c = '\r';
          break;
        case 't':
          c = '\t';
          break;
        case 'u': {
          if (i + 4 > s.size()) return false;
          const long code = std::strtol(s.substr(i, 4).c_str(), nullptr, 16);
          i += 4;
          // Surrogates are rejected, so every accepted code is one BMP character and never needs a
          // pair.
          if (code >= 0xD800 && code <= 0xDFFF) return false; // ours escape no surrogates
          if (code < 0x80) {
            c = char(code);
            break;
          }
          // Written as UTF-8 (ours escape controls and direction marks, all in the BMP).
          if (code < 0x800) {
            out += char(0xC0 | (code >> 6));
          } else {
            // Three bytes: 0x200E becomes 0xE2 0x80 0x8E.
            out += char(0xE0 | (code >> 12));
            out += char(0x80 | ((code >> 6) & 0x3F));
          }
          out += char(0x80 | (code & 0x3F));
          // These bytes are already appended, so the shared out += c below is skipped.
          continue;
        }
        default:
          return false;
        }
      }
      out += c;
    }
    // Text that ends before the closing quote fails.
    if (i >= s.size()) return false;
    ++i;
    return true;
  }
  bool value(Value& v) {
    space();
    if (i >= s.size()) return false;
    const char c = s[i];
    if (c == '{') {
      v.type = Value::Type::Object;
      ++i;
      space();
      // An empty object; a trailing comma such as {"a":1,} fails because string() then needs a
      // quote.
      if (i < s.size() && s[i] == '}') return ++i, true;
      for (;;) {
        space();
        std::string key;
        if (!string(key)) return false;
        space();
        if (i >= s.size() || s[i++] != ':') return false;
        Value m;
        if (!value(m)) return false;
        // Duplicate keys are appended, not merged, so find() can detect them.
        v.members.emplace_back(key, std::move(m));
        space();
        if (i < s.size() && s[i] == ',') {
          ++i;
          continue;
        }
        if (i < s.size() && s[i] == '}') return ++i, true;
        return false;
      }
    }
    if (c == '[') {
      v.type = Value::Type::Array;
      ++i;
      space();
      if (i < s.size() && s[i] == ']') return ++i, true;
      for (;;) {
        Value item;
        if (!value(item)) return false;
        v.items.push_back(std::move(item));
        space();
        if (i < s.size() && s[i] == ',') {
          ++i;
          continue;
        }
        if (i < s.size() && s[i] == ']') return ++i, true;
        return false;
      }
    }
    if (c == '"') {
      v.type = Value::Type::String;
      return string(v.text);
    }
    // Keywords are tried before numbers, whose scan would reject a letter anyway.
    if (literal("true")) return v.type = Value::Type::Bool, v.boolean = true, true;
    if (literal("false")) return v.type = Value::Type::Bool, v.boolean = false, true;
    if (literal("null")) return v.type = Value::Type::Null, true;
    const size_t start = i;
    // The scan takes any run of digits, dots, signs and exponent letters. strtod must then consume
    // all of it: "1-2" stops at '-' and fails, and a lone "-" consumes nothing and fails.
    if (i < s.size() && s[i] == '-') ++i;
    while (i < s.size() && (std::isdigit(static_cast<unsigned char>(s[i])) || s[i] == '.' || s[i] == 'e' ||
                            s[i] == 'E' || s[i] == '+' || s[i] == '-'))
      ++i;
    if (i == start) return false;
    v.type = Value::Type::Number;
    // The number is kept as written, so tests can compare its exact formatting as well as its
    // value.
    v.text = s.substr(start, i - start);
    char* end = nullptr;
    v.number = std::strtod(v.text.c_str(), &end);
    return end && *end == '\0';
  }

  std::string s;
  // The one cursor shared by every parsing method, each of which advances it past what it
  // accepted.
  size_t i = 0;
};

} // namespace test::json
