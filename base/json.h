#pragma once
// JSON reading and writing rules shared by both programs.
//
// Reading: exactly one value (trailing non-space refused), an optional size limit,
// object keys matched to field names without regard to letter case, a repeated key
// (in any letter case) won by the last one, a member of the wrong JSON type refused,
// null leaving a field as it was. Strict mode refuses unknown keys; lenient mode
// (for stored files) ignores them.
//
// Writing: maps with sorted keys (json), records in declaration order (orderedJson),
// "<", ">" and "&" written as \u003c, \u003e, \u0026.

#include <cstddef>
#include <cstdint>
#include <limits>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <vector>

#include "base/error.h"

namespace oxae {

using json = nlohmann::json;
using orderedJson = nlohmann::ordered_json;

enum class jsonMode { strict, lenient };

// Parses one JSON value, keeping object keys in their order. limit 0 means no limit.
result<orderedJson> parseJSON(std::string_view text, std::size_t limit = 0);

// Parses the first JSON value of text and ignores whatever follows it (a stream of
// values, or a body read only up to a cap). Same rules as parseJSON otherwise.
result<orderedJson> parseLeadingJSON(std::string_view text);

// Compact text with "<", ">" and "&" escaped.
std::string writeJSON(const json& value);
std::string writeJSON(const orderedJson& value);

// A record describes its JSON form by specialising jsonRecord:
//   template <> struct jsonRecord<pcProfile> {
//     static constexpr auto fields = std::make_tuple(
//         jsonField("kind", &pcProfile::Kind), jsonField("workerName", &pcProfile::WorkerName, omitEmpty), ...);
//   };
template <class T>
struct jsonRecord;

inline constexpr bool omitEmpty = true;

template <class Record, class Member>
struct jsonFieldSpec {
  const char* key;
  Member Record::*member;
  bool omitWhenEmpty;
};

template <class Record, class Member>
constexpr jsonFieldSpec<Record, Member> jsonField(const char* key, Member Record::*member, bool omitWhenEmpty = false) {
  return {key, member, omitWhenEmpty};
}

template <class T>
concept isJsonRecord = requires { jsonRecord<T>::fields; };

namespace jsondetail {

bool equalFold(std::string_view a, std::string_view b);
std::string describe(const orderedJson& value);

template <class T>
struct isVector : std::false_type {};
template <class T>
struct isVector<std::vector<T>> : std::true_type {};
template <class T>
struct isOptional : std::false_type {};
template <class T>
struct isOptional<std::optional<T>> : std::true_type {};
template <class T>
struct isStringMap : std::false_type {};
template <class T>
struct isStringMap<std::map<std::string, T>> : std::true_type {};

template <class T>
status read(const orderedJson& value, T& out, jsonMode mode, const std::string& where);

template <class T>
status readRecord(const orderedJson& value, T& out, jsonMode mode, const std::string& where) {
  if (!value.is_object()) return fail("json: " + where + " must be an object, not " + describe(value));
  for (auto it = value.begin(); it != value.end(); ++it) {
    const std::string& key = it.key();
    bool known = false;
    status outcome;
    std::apply(
        [&](const auto&... field) {
          ((!known && equalFold(key, field.key)
                ? (known = true, outcome = it.value().is_null() ? status{} : read(it.value(), out.*(field.member), mode, field.key))
                : status{}),
           ...);
        },
        jsonRecord<T>::fields);
    if (!known && mode == jsonMode::strict) return fail("json: unknown field \"" + key + "\"");
    if (!outcome) return outcome;
  }
  return {};
}

template <class T>
status read(const orderedJson& value, T& out, jsonMode mode, const std::string& where) {
  auto wrong = [&](const char* want) { return fail("json: " + where + " must be " + want + ", not " + describe(value)); };
  if constexpr (std::is_same_v<T, std::string>) {
    if (!value.is_string()) return wrong("a string");
    out = value.get<std::string>();
  } else if constexpr (std::is_same_v<T, bool>) {
    if (!value.is_boolean()) return wrong("a boolean");
    out = value.get<bool>();
  } else if constexpr (std::is_integral_v<T>) {
    if (value.is_number_unsigned()) {
      auto v = value.get<std::uint64_t>();
      if (v > static_cast<std::uint64_t>(std::numeric_limits<T>::max())) return wrong("a smaller integer");
      out = static_cast<T>(v);
    } else if (value.is_number_integer()) {
      auto v = value.get<std::int64_t>();
      if constexpr (std::is_unsigned_v<T>) {
        if (v < 0) return wrong("a non-negative integer");
      } else {
        if (v < std::numeric_limits<T>::min() || v > std::numeric_limits<T>::max()) return wrong("a smaller integer");
      }
      out = static_cast<T>(v);
    } else {
      return wrong("an integer");
    }
  } else if constexpr (std::is_floating_point_v<T>) {
    if (!value.is_number()) return wrong("a number");
    out = value.get<T>();
  } else if constexpr (std::is_same_v<T, orderedJson>) {
    out = value;
  } else if constexpr (isOptional<T>::value) {
    typename T::value_type inner{};
    if (auto got = read(value, inner, mode, where); !got) return got;
    out = std::move(inner);
  } else if constexpr (isVector<T>::value) {
    if (!value.is_array()) return wrong("an array");
    T items;
    for (const auto& item : value) {
      typename T::value_type element{};
      if (!item.is_null()) {
        if (auto got = read(item, element, mode, where + "[]"); !got) return got;
      }
      items.push_back(std::move(element));
    }
    out = std::move(items);
  } else if constexpr (isStringMap<T>::value) {
    if (!value.is_object()) return wrong("an object");
    T items;
    for (auto it = value.begin(); it != value.end(); ++it) {
      typename T::mapped_type element{};
      if (auto got = read(it.value(), element, mode, where + "." + it.key()); !got) return got;
      items[it.key()] = std::move(element);
    }
    out = std::move(items);
  } else {
    static_assert(isJsonRecord<T>, "no JSON form for this type");
    return readRecord(value, out, mode, where);
  }
  return {};
}

template <class T>
bool isEmptyValue(const T& value) {
  if constexpr (std::is_same_v<T, bool>) {
    return !value;
  } else if constexpr (std::is_arithmetic_v<T>) {
    return value == T{};
  } else if constexpr (isOptional<T>::value) {
    return !value.has_value();
  } else if constexpr (requires { value.empty(); }) {
    return value.empty();
  } else {
    return false;
  }
}

template <class T>
orderedJson write(const T& value);

template <class T>
orderedJson writeRecord(const T& value) {
  orderedJson out = orderedJson::object();
  std::apply(
      [&](const auto&... field) {
        ((field.omitWhenEmpty && isEmptyValue(value.*(field.member)) ? void() : void(out[field.key] = write(value.*(field.member)))), ...);
      },
      jsonRecord<T>::fields);
  return out;
}

template <class T>
orderedJson write(const T& value) {
  if constexpr (isJsonRecord<T>) {
    return writeRecord(value);
  } else if constexpr (isOptional<T>::value) {
    return value ? write(*value) : orderedJson(nullptr);
  } else if constexpr (isVector<T>::value) {
    orderedJson out = orderedJson::array();
    for (const auto& item : value) out.push_back(write(item));
    return out;
  } else if constexpr (isStringMap<T>::value) {
    orderedJson out = orderedJson::object();
    for (const auto& [key, item] : value) out[key] = write(item);
    return out;
  } else {
    return orderedJson(value);
  }
}

}  // namespace jsondetail

// Decodes an already parsed value into a record (or any supported type).
template <class T>
status decodeValue(const orderedJson& value, T& out, jsonMode mode) {
  return jsondetail::read(value, out, mode, "value");
}

// Parses text (within limit bytes; 0 for none) and decodes it.
template <class T>
result<T> decodeJSON(std::string_view text, std::size_t limit, jsonMode mode) {
  auto parsed = parseJSON(text, limit);
  if (!parsed) return std::unexpected(parsed.error());
  T out{};
  if (auto got = decodeValue(*parsed, out, mode); !got) return std::unexpected(got.error());
  return out;
}

// The JSON form of a record: its fields in declaration order.
template <class T>
orderedJson encodeValue(const T& value) {
  return jsondetail::write(value);
}

template <class T>
std::string encodeJSON(const T& value) {
  return writeJSON(encodeValue(value));
}

}  // namespace oxae
