/*
 * Parses JSON text into an insertion-ordered DOM and writes JSON back compactly with <, > and &
 * escaped. parseJSON and parseLeadingJSON both go through parseValue, which drives a SAX builder
 * and turns failures into results rather than exceptions. The builder keeps a stack of pointers to
 * the open containers and places each new value into the top one, under the last key seen.
 */
#include "base/json.h"

#include <cctype>
#include <vector>

namespace oxae {
namespace {

// At most 256 containers may be open at once; the 257th nested array or object stops the parse as
// too deep.
constexpr std::size_t maxDepth = 256;

// Builds an ordered DOM; a repeated key is moved to the end with its last value, so
// that decoding in order lets the last spelling win whatever its letter case.
class orderedBuilder : public nlohmann::json_sax<orderedJson> {
 public:
  explicit orderedBuilder(orderedJson& root) : root_(root) {}

  bool null() override { return put(nullptr); }
  bool boolean(bool v) override { return put(v); }
  bool number_integer(number_integer_t v) override { return put(v); }
  bool number_unsigned(number_unsigned_t v) override { return put(v); }
  bool number_float(number_float_t v, const string_t&) override { return put(v); }
  bool string(string_t& v) override { return put(std::move(v)); }
  bool binary(binary_t&) override { return false; }

  bool start_object(std::size_t) override { return open(orderedJson::object()); }
  bool end_object() override { return close(); }
  bool start_array(std::size_t) override { return open(orderedJson::array()); }
  bool end_array() override { return close(); }

  // Erasing here, before the value arrives, is what moves a repeated key to the end: place
  // reinserts it through parent[key_], so {"a":1,"b":2,"a":3} becomes {"b":2,"a":3}.
  bool key(string_t& name) override {
    auto& object = *stack_.back();
    object.erase(name);
    key_ = std::move(name);
    return true;
  }

  bool parse_error(std::size_t position, const std::string&, const nlohmann::detail::exception&) override {
    errorAt_ = position;
    return false;
  }

  std::size_t errorAt() const { return errorAt_; }
  bool tooDeep() const { return tooDeep_; }

 private:
  // Returns where the value now lives so open can push it. Pointers on the stack stay valid
  // because a container only grows while it is on top, never while one of its children is open.
  orderedJson* place(orderedJson value) {
    if (stack_.empty()) {
      root_ = std::move(value);
      return &root_;
    }
    auto& parent = *stack_.back();
    if (parent.is_array()) {
      parent.push_back(std::move(value));
      return &parent.back();
    }
    auto& slot = parent[key_];
    slot = std::move(value);
    return &slot;
  }

  bool put(orderedJson value) {
    place(std::move(value));
    return true;
  }

  bool open(orderedJson value) {
    if (stack_.size() >= maxDepth) {
      tooDeep_ = true;
      return false;
    }
    stack_.push_back(place(std::move(value)));
    return true;
  }

  bool close() {
    stack_.pop_back();
    return true;
  }

  orderedJson& root_;
  std::vector<orderedJson*> stack_;
  std::string key_;
  std::size_t errorAt_ = 0;
  bool tooDeep_ = false;
};

std::string escapeMarkup(std::string text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    switch (c) {
      case '<': out += "\\u003c"; break;
      case '>': out += "\\u003e"; break;
      case '&': out += "\\u0026"; break;
      default: out.push_back(c);
    }
  }
  return out;
}

// whole makes the parse strict, so text after the first value is an error; with whole false, the
// text after the first value is ignored.
result<orderedJson> parseValue(std::string_view text, bool whole) {
  orderedJson root;
  orderedBuilder builder(root);
  bool ok = false;
  try {
    ok = orderedJson::sax_parse(text.begin(), text.end(), &builder, nlohmann::detail::input_format_t::json, whole, false);
  } catch (const nlohmann::json::exception& e) {
    return fail(std::string("json: ") + e.what());
  }
  // Checked before ok, because a refused open also makes sax_parse return false with no position
  // recorded, which would read as invalid at byte 0.
  if (builder.tooDeep()) return fail("json: nesting too deep");
  if (!ok) return fail("json: invalid JSON at byte " + std::to_string(builder.errorAt()));
  return root;
}

}  // namespace

result<orderedJson> parseJSON(std::string_view text, std::size_t limit) {
  // A limit of 0 means no limit; text of exactly limit bytes is still parsed.
  if (limit != 0 && text.size() > limit) return fail("json: body too large");
  return parseValue(text, true);
}

result<orderedJson> parseLeadingJSON(std::string_view text) { return parseValue(text, false); }

std::string writeJSON(const json& value) {
  // Compact output; invalid UTF-8 is replaced instead of throwing.
  return escapeMarkup(value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
}

std::string writeJSON(const orderedJson& value) {
  return escapeMarkup(value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
}

namespace jsondetail {

// Byte-by-byte comparison ignoring letter case, after a length check; the unsigned char cast keeps
// tolower defined for bytes above 127.
bool equalFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i]))) return false;
  }
  return true;
}

std::string describe(const orderedJson& value) { return value.type_name(); }

}  // namespace jsondetail
}  // namespace oxae
