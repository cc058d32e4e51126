// Decoding parsed JSON into plain records, field by field.
//
// A record is described by a table of fields, each a JSON key (lower case
// ASCII) and a function that decodes one member into its field. For each
// member of an object, in document order, the field whose key equals the
// member's key is chosen, or else the first whose key equals it without
// regard to letter case; members that choose no field are skipped unread.
// The value is decoded into the field as it stands, so a later member
// overwrites an earlier one and a nested record given twice keeps what the
// first gave and the second did not replace.
//
// Per field type:
//   text, boolean, number: that JSON type; null leaves the field as it is;
//     numbers of any JSON kind become doubles and must be finite;
//   optional boolean: null clears it;
//   record: an object; null leaves it as it is;
//   list: an array whose elements are decoded into the existing elements
//     where there are some and into fresh ones after them; null clears it;
//   map from text: an object whose members are added to the map, each value
//     decoded into a fresh element; null clears it.
// Any other JSON type fails the whole decoding with a text naming the field,
// such as: wrong JSON type for options.scale: expected number, found string.
#pragma once

#include <array>
#include <cstddef>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/json/value.hpp>

#include "base/error.hpp"

namespace qp {

// The state of one decoding run: where in the value it is, and the first
// failure. Decoding functions return false once they have failed.
class JsonDecoder {
 public:
  // Records that `got` is not of the `expected` JSON type at the current place.
  bool Fail(std::string_view expected, const boost::json::value& got);
  // Records that a number at the current place is beyond the range of a double.
  bool FailRange();

  const Error& error() const { return error_; }

  // Set when the value being decoded is a scratch value, created non-const
  // and thrown away afterwards, which decoders may move parts out of.
  void set_input_movable(bool movable) { input_movable_ = movable; }
  bool input_movable() const { return input_movable_; }

  // The current place, as field keys, list indexes and map keys.
  void PushKey(std::string_view key) { path_.push_back(Segment{key, 0, Segment::kField}); }
  void PushIndex(std::size_t i) { path_.push_back(Segment{{}, i, Segment::kIndex}); }
  void PushMapKey(std::string_view key) { path_.push_back(Segment{key, 0, Segment::kMapKey}); }
  void Pop() { path_.pop_back(); }

 private:
  struct Segment {
    std::string_view key;
    std::size_t index;
    enum Kind { kField, kIndex, kMapKey } kind;
  };
  std::string Place() const;

  std::vector<Segment> path_;
  Error error_;
  bool input_movable_ = false;
};

template <class T>
struct JsonField {
  std::string_view key;  // lower case
  bool (*decode)(JsonDecoder&, const boost::json::value&, T&);
};

// `input` equals `field_key` (lower case ASCII) without regard to letter case.
// Besides ASCII, U+017F (long s) and U+212A (Kelvin sign) fold to s and k.
bool JsonKeyFoldEquals(std::string_view input, std::string_view field_key);

bool DecodeJson(JsonDecoder& d, const boost::json::value& v, std::string& out);
bool DecodeJson(JsonDecoder& d, const boost::json::value& v, bool& out);
bool DecodeJson(JsonDecoder& d, const boost::json::value& v, double& out);
bool DecodeJson(JsonDecoder& d, const boost::json::value& v, std::optional<bool>& out);

template <class T, std::size_t N>
const JsonField<T>* FindJsonField(const std::array<JsonField<T>, N>& fields, std::string_view key) {
  for (const auto& f : fields) {
    if (f.key == key) return &f;
  }
  for (const auto& f : fields) {
    if (JsonKeyFoldEquals(key, f.key)) return &f;
  }
  return nullptr;
}

template <class T, std::size_t N>
bool DecodeJsonObject(JsonDecoder& d, const boost::json::value& v, T& out,
                      const std::array<JsonField<T>, N>& fields) {
  if (v.is_null()) return true;
  if (!v.is_object()) return d.Fail("object", v);
  for (const auto& kv : v.get_object()) {
    std::string_view key(kv.key().data(), kv.key().size());
    const JsonField<T>* f = FindJsonField(fields, key);
    if (f == nullptr) continue;
    d.PushKey(f->key);
    if (!f->decode(d, kv.value(), out)) return false;
    d.Pop();
  }
  return true;
}

template <class T>
bool DecodeJsonList(JsonDecoder& d, const boost::json::value& v, std::vector<T>& out) {
  if (v.is_null()) {
    out.clear();
    return true;
  }
  if (!v.is_array()) return d.Fail("array", v);
  const auto& arr = v.get_array();
  out.resize(arr.size());
  for (std::size_t i = 0; i < arr.size(); ++i) {
    d.PushIndex(i);
    if (!DecodeJson(d, arr[i], out[i])) return false;
    d.Pop();
  }
  return true;
}

template <class T>
bool DecodeJsonMap(JsonDecoder& d, const boost::json::value& v, std::map<std::string, T>& out) {
  if (v.is_null()) {
    out.clear();
    return true;
  }
  if (!v.is_object()) return d.Fail("object", v);
  for (const auto& kv : v.get_object()) {
    std::string_view key(kv.key().data(), kv.key().size());
    T element{};
    d.PushMapKey(key);
    if (!DecodeJson(d, kv.value(), element)) return false;
    d.Pop();
    out.insert_or_assign(std::string(key), std::move(element));
  }
  return true;
}

}  // namespace qp

// A JsonField of record type `Type` for the JSON key `key` and member `member`.
#define QP_JSON_FIELD(Type, key, member)                                                \
  ::qp::JsonField<Type> {                                                              \
    key, [](::qp::JsonDecoder& d, const ::boost::json::value& v, Type& r) -> bool {    \
      return DecodeJson(d, v, r.member);                                               \
    }                                                                                  \
  }
