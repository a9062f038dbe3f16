// The one codec behind every message. A message is described once, by its
// schema: its name and its fields in ascending number, each field with its
// number, name and member. Encoded size, bytes and decoding are all derived
// from that description; nothing else is written per message.
//
// For files of proto/ that define messages (tensorboard.cpp says how to add
// one). A field's wire form follows from its member's C++ type:
//   arithmetic               int32/int64/uint32/uint64/bool/enum as varints
//                            (int32 sign-extended), float fixed32, double
//                            fixed64; left out at zero (and -0.0)
//   std::string              with Text (a proto `string`, UTF-8 checked when
//                            decoded) or Bytes; left out when empty
//   std::optional<Message>   written when present, even when empty
//   std::vector<number>      packed when written; either form decoded
//   std::vector<string or Message>  one field per element
//   oneof alternative I of a std::variant member (Box<Message> allowed):
//                            written whenever it is the one held
//
// Messages are written back to front, so that a sub-message's length is known
// when its prefix is written: encoding sizes each message once (encoded_len),
// then writes each byte once.
#pragma once

#include <bit>
#include <cassert>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <new>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "base/error.h"
#include "base/utf8.h"
#include "proto/tensorboard.h"
#include "proto/wire.h"

namespace plotwick::tb::codec {

using wire::Decoder;
using wire::FieldKey;
using wire::WireType;

// How a std::string field is read: a proto `string` must be UTF-8, `bytes`
// may hold any byte.
struct Text {};
struct Bytes {};

// ---- the schema of a message ----

template <class... Fields>
struct Schema {
  const char* name;  // as error paths show it: without enclosing messages
  std::tuple<Fields...> fields;
};

template <class... Fields>
constexpr bool ascending() {
  uint32_t prev = 0;
  return ((prev < Fields::kNumber ? (prev = Fields::kNumber, true) : false) && ...);
}

template <class... Fields>
constexpr Schema<Fields...> message(const char* name, Fields... fields) {
  static_assert(ascending<Fields...>(), "fields are listed in ascending number, the order they are written in");
  return {name, {fields...}};
}

// The schema of M: the `schema(const M*)` that argument-dependent lookup
// finds in M's namespace.
template <class M>
inline constexpr auto kSchema = schema(static_cast<const M*>(nullptr));

template <class M>
using FieldsOf = std::remove_cvref_t<decltype(kSchema<M>.fields)>;

template <class M>
inline constexpr size_t kFieldCount = std::tuple_size_v<FieldsOf<M>>;

template <size_t I, class M>
using FieldAt = std::tuple_element_t<I, FieldsOf<M>>;

// ---- the generic operations, defined below ----

template <class M>
size_t body_len(const M& m);
template <class M>
uint8_t* put_body(uint8_t* end, const M& m);
template <class M>
const uint8_t* merge_fields(Decoder& d, const uint8_t* p, const uint8_t* limit, int depth, M* m);

// ---- values: one number, string or message, without its key ----
//
// kWire: the wire type of one value. size(v): its bytes (a length prefix
// included). put(end, v): writes them ending at `end`, returns their start.
// read(d, p, depth, out): reads one after its key's wire type was checked.

// The varint form of a number: signed 32-bit values are sign-extended to 64
// bits (so negatives take 10 bytes); bool elements are 0 or 1.
template <class T>
constexpr uint64_t as_varint(T v) {
  if constexpr (std::is_same_v<T, uint8_t> || std::is_same_v<T, bool>) {
    return v != 0 ? 1 : 0;
  } else if constexpr (std::is_signed_v<T>) {
    return static_cast<uint64_t>(static_cast<int64_t>(v));
  } else {
    return static_cast<uint64_t>(v);
  }
}

template <class T>
struct NumberValue {
  static constexpr WireType kWire = std::is_same_v<T, float>    ? WireType::ThirtyTwoBit
                                    : std::is_same_v<T, double> ? WireType::SixtyFourBit
                                                                : WireType::Varint;
  static constexpr bool kFixed = std::is_floating_point_v<T>;

  // A float compares equal to zero at -0.0 too, and NaN is not the default.
  static bool is_default(T v) { return v == T{}; }

  static size_t size(T v) {
    if constexpr (kFixed) {
      return sizeof(T);
    } else {
      return wire::varint_size(as_varint(v));
    }
  }

  static uint8_t* put(uint8_t* end, T v) {
    // Fixed-width bytes are built apart and copied: GCC merges the byte
    // stores into one only when no other store is adjacent (the key is).
    if constexpr (std::is_same_v<T, float>) {
      uint8_t bytes[4];
      encode_fixed32(bytes, std::bit_cast<uint32_t>(v));
      std::memcpy(end - 4, bytes, 4);
      return end - 4;
    } else if constexpr (std::is_same_v<T, double>) {
      uint8_t bytes[8];
      encode_fixed64(bytes, std::bit_cast<uint64_t>(v));
      std::memcpy(end - 8, bytes, 8);
      return end - 8;
    } else {
      return wire::put_varint_before(end, as_varint(v));
    }
  }

  // Fixed-width values are read from the rest of the payload.
  static const uint8_t* read(Decoder& d, const uint8_t* p, int /*depth*/, T* out) {
    if constexpr (std::is_same_v<T, float>) {
      uint32_t bits;
      p = wire::read_fixed32(p, d.end(), &bits);
      if (p == nullptr) return d.fail(wire::kBufferUnderflow);
      *out = std::bit_cast<float>(bits);
    } else if constexpr (std::is_same_v<T, double>) {
      uint64_t bits;
      p = wire::read_fixed64(p, d.end(), &bits);
      if (p == nullptr) return d.fail(wire::kBufferUnderflow);
      *out = std::bit_cast<double>(bits);
    } else {
      uint64_t v;
      p = wire::read_varint(d, p, &v);
      if (p == nullptr) return nullptr;
      if constexpr (std::is_same_v<T, bool> || std::is_same_v<T, uint8_t>) {
        *out = v != 0;
      } else if constexpr (std::is_same_v<T, int32_t>) {
        *out = static_cast<int32_t>(static_cast<uint32_t>(v));  // low 32 bits
      } else {
        *out = static_cast<T>(v);
      }
    }
    return p;
  }
};

template <bool kUtf8>
struct StringValue {
  static constexpr WireType kWire = WireType::LengthDelimited;

  static bool is_default(std::string_view s) { return s.empty(); }
  static size_t size(std::string_view s) { return wire::varint_size(s.size()) + s.size(); }

  static uint8_t* put(uint8_t* end, std::string_view s) {
    end -= s.size();
    if (!s.empty()) std::memcpy(end, s.data(), s.size());
    return wire::put_varint_before(end, s.size());
  }

  static const uint8_t* read(Decoder& d, const uint8_t* p, int /*depth*/, std::string* out) {
    size_t len;
    p = wire::read_length(d, p, &len);
    if (p == nullptr) return nullptr;
    const std::string_view text(reinterpret_cast<const char*>(p), len);
    if constexpr (kUtf8) {
      if (!is_valid_utf8(text)) return d.fail(wire::kInvalidUtf8);
    }
    out->assign(text);
    return p + len;
  }
};

template <class M>
struct MessageValue {
  static constexpr WireType kWire = WireType::LengthDelimited;

  static size_t size(const M& m) {
    const size_t n = body_len(m);
    return wire::varint_size(n) + n;
  }

  static uint8_t* put(uint8_t* end, const M& m) {
    uint8_t* start = put_body(end, m);
    return wire::put_varint_before(start, static_cast<size_t>(end - start));
  }

  // Merged into *m, which holds any earlier occurrence.
  static const uint8_t* read(Decoder& d, const uint8_t* p, int depth, M* m) {
    if (depth <= 0) return d.fail(wire::kRecursionLimitReached);
    size_t len;
    p = wire::read_length(d, p, &len);
    if (p == nullptr) return nullptr;
    return merge_fields(d, p, p + len, depth - 1, m);
  }
};

template <class T, class Hint>
struct ValueFor {
  static_assert(std::is_void_v<Hint>, "Text or Bytes is for std::string fields only");
  using type = MessageValue<T>;
};
template <class T, class Hint>
  requires std::is_arithmetic_v<T>
struct ValueFor<T, Hint> {
  static_assert(std::is_void_v<Hint>, "Text or Bytes is for std::string fields only");
  using type = NumberValue<T>;
};
template <class Hint>
struct ValueFor<std::string, Hint> {
  static_assert(std::is_same_v<Hint, Text> || std::is_same_v<Hint, Bytes>,
                "a std::string field says Text (a proto string) or Bytes");
  using type = StringValue<std::is_same_v<Hint, Text>>;
};

// ---- member types ----

template <class P>
struct MemberOf;
template <class C, class T>
struct MemberOf<T C::*> {
  using Class = C;
  using Type = T;
};

// What a member holds one of: the T of an optional<T>, vector<T> or Box<T>.
template <class T>
struct Inner {
  using type = T;
};
template <class T>
struct Inner<std::optional<T>> {
  using type = T;
};
template <class T>
struct Inner<std::vector<T>> {
  using type = T;
};
template <class T>
struct Inner<Box<T>> {
  using type = T;
};

template <class T, class Hint>
using ValueOf = typename ValueFor<typename Inner<T>::type, Hint>::type;

template <class T>
inline constexpr bool kIsOptional = false;
template <class T>
inline constexpr bool kIsOptional<std::optional<T>> = true;

template <class T>
inline constexpr bool kIsVector = false;
template <class T>
inline constexpr bool kIsVector<std::vector<T>> = true;

template <class T>
T& unbox(T& v) {
  return v;
}
template <class T>
T& unbox(Box<T>& v) {
  return *v;
}
template <class T>
const T& unbox(const Box<T>& v) {
  return *v;
}

// The message *m holds in its optional member, made present if it was not.
template <class T>
T& present(std::optional<T>& m) {
  return m ? *m : m.emplace();
}

// The oneof member I, ready to be merged into: the one already set, or a
// fresh default that replaces whichever other member was set.
template <size_t I, class V>
auto& alternative(V& v) {
  if (v.index() == I) return std::get<I>(v);
  if (v.index() == 0) {
    // Nothing set yet (the usual case): an empty member has nothing to
    // destroy, so the new one is built over it without emplace's call
    // through the variant's table of destructors.
    static_assert(std::is_trivially_destructible_v<std::variant_alternative_t<0, V>>);
    return std::get<I>(*std::construct_at(&v, std::in_place_index<I>));
  }
  return v.template emplace<I>();
}

// ---- fields: a value (or values) with its key ----
//
// len(m): the field's bytes in m. put(end, m): writes them ending at `end`,
// returns their start. read(d, p, wt, depth, m): merges one occurrence whose
// key was just read. value_len/put_value: the same for a given value.

template <uint32_t N, WireType W>
struct Key {
  static constexpr uint32_t kNumber = N;
  static constexpr uint32_t kKey = wire::make_key(N, W);
  static constexpr size_t kKeySize = wire::varint_size(kKey);
  static uint8_t* put_key(uint8_t* end) { return wire::put_varint_before(end, kKey); }
};

// An ordinary member: a singular number or string, an optional message, or a
// repeated field.
template <uint32_t N, auto Member, class Hint, class T = typename MemberOf<decltype(Member)>::Type,
          bool kRepeated = kIsVector<T>>
struct FieldOps;

// Singular number or string (left out at its default), optional message.
template <uint32_t N, auto Member, class Hint, class T>
struct FieldOps<N, Member, Hint, T, false> : Key<N, ValueOf<T, Hint>::kWire> {
  using M = typename MemberOf<decltype(Member)>::Class;
  using V = ValueOf<T, Hint>;
  using K = Key<N, V::kWire>;
  static_assert(kIsOptional<T> || !std::is_class_v<T> || std::is_same_v<T, std::string>,
                "a message member is a std::optional, a std::vector or a oneof alternative");

  static size_t value_len(const auto& v) { return V::is_default(v) ? 0 : K::kKeySize + V::size(v); }
  static uint8_t* put_value(uint8_t* end, const auto& v) {
    return V::is_default(v) ? end : K::put_key(V::put(end, v));
  }

  static size_t len(const M& m) {
    const T& v = m.*Member;
    if constexpr (kIsOptional<T>) {
      return v ? K::kKeySize + V::size(*v) : 0;
    } else {
      return value_len(v);
    }
  }

  static uint8_t* put(uint8_t* end, const M& m) {
    const T& v = m.*Member;
    if constexpr (kIsOptional<T>) {
      return v ? K::put_key(V::put(end, *v)) : end;
    } else {
      return put_value(end, v);
    }
  }

  static const uint8_t* read(Decoder& d, const uint8_t* p, WireType wt, int depth, M* m) {
    if (!wire::check_wire_type(d, wt, V::kWire)) return nullptr;
    if constexpr (kIsOptional<T>) {
      return V::read(d, p, depth, &present(m->*Member));
    } else {
      return V::read(d, p, depth, &(m->*Member));
    }
  }
};

// Repeated: numbers packed in one field, other elements one field each.
template <uint32_t N, auto Member, class Hint, class T>
struct FieldOps<N, Member, Hint, T, true> : Key<N, WireType::LengthDelimited> {
  using M = typename MemberOf<decltype(Member)>::Class;
  using E = typename T::value_type;
  using V = ValueOf<T, Hint>;
  using K = Key<N, WireType::LengthDelimited>;
  static constexpr bool kPacked = std::is_arithmetic_v<E>;

  static size_t len(const M& m) {
    const T& v = m.*Member;
    if constexpr (kPacked) {
      if (v.empty()) return 0;
      size_t n = 0;
      if constexpr (V::kFixed) {
        n = v.size() * sizeof(E);
      } else {
        for (E x : v) n += V::size(x);
      }
      return K::kKeySize + wire::varint_size(n) + n;
    } else {
      size_t n = v.size() * K::kKeySize;
      for (const E& x : v) n += V::size(x);
      return n;
    }
  }

  static uint8_t* put(uint8_t* end, const M& m) {
    const T& v = m.*Member;
    if constexpr (kPacked) {
      if (v.empty()) return end;
      uint8_t* p = end;
      for (size_t i = v.size(); i-- > 0;) p = V::put(p, v[i]);
      return K::put_key(wire::put_varint_before(p, static_cast<size_t>(end - p)));
    } else {
      for (size_t i = v.size(); i-- > 0;) end = K::put_key(V::put(end, v[i]));
      return end;
    }
  }

  static const uint8_t* read(Decoder& d, const uint8_t* p, WireType wt, int depth, M* m) {
    T& out = m->*Member;
    if constexpr (kPacked) {
      if (wt == WireType::LengthDelimited) {
        size_t len;
        p = wire::read_length(d, p, &len);
        if (p == nullptr) return nullptr;
        const uint8_t* limit = p + len;
        while (p < limit) {
          E x;
          p = V::read(d, p, depth, &x);
          if (p == nullptr) return nullptr;
          out.push_back(x);
        }
        return p == limit ? p : d.fail(wire::kDelimitedLengthExceeded);
      }
      if (!wire::check_wire_type(d, wt, V::kWire)) return nullptr;
      E x;
      p = V::read(d, p, depth, &x);
      if (p == nullptr) return nullptr;
      out.push_back(x);
      return p;
    } else {
      if (!wire::check_wire_type(d, wt, V::kWire)) return nullptr;
      // Decoded in place: on failure the whole decode is abandoned anyway.
      return V::read(d, p, depth, &out.emplace_back());
    }
  }
};

template <uint32_t N, auto Member, class Hint = void>
struct Field : FieldOps<N, Member, Hint> {
  static constexpr auto kMember = Member;
  static constexpr size_t kAlternative = std::variant_npos;
  const char* name;
};

// Alternative I of the oneof held in the std::variant `Member`.
template <uint32_t N, auto Member, size_t I, class Hint = void,
          class T = typename MemberOf<decltype(Member)>::Type,
          class V = ValueOf<std::variant_alternative_t<I, T>, Hint>>
struct Oneof : Key<N, V::kWire> {
  using M = typename MemberOf<decltype(Member)>::Class;
  using K = Key<N, V::kWire>;
  static constexpr auto kMember = Member;
  static constexpr size_t kAlternative = I;
  const char* name;  // the oneof's

  static size_t value_len(const auto& v) { return K::kKeySize + V::size(v); }
  static uint8_t* put_value(uint8_t* end, const auto& v) { return K::put_key(V::put(end, v)); }

  static size_t len(const M& m) {
    const T& v = m.*Member;
    return v.index() == I ? value_len(unbox(std::get<I>(v))) : 0;
  }

  static uint8_t* put(uint8_t* end, const M& m) {
    const T& v = m.*Member;
    return v.index() == I ? put_value(end, unbox(std::get<I>(v))) : end;
  }

  static const uint8_t* read(Decoder& d, const uint8_t* p, WireType wt, int depth, M* m) {
    if (!wire::check_wire_type(d, wt, V::kWire)) return nullptr;
    return V::read(d, p, depth, &unbox(alternative<I>(m->*Member)));
  }
};

template <uint32_t N, auto Member, class Hint = void>
constexpr Field<N, Member, Hint> field(const char* name) {
  return {{}, name};
}

template <uint32_t N, auto Member, size_t I, class Hint = void>
constexpr Oneof<N, Member, I, Hint> oneof(const char* name) {
  return {{}, name};
}

// ---- looking fields up ----

template <class F, auto Member, size_t I>
constexpr bool is_field_of() {
  if constexpr (std::is_same_v<std::remove_cv_t<decltype(F::kMember)>, decltype(Member)>) {
    return F::kMember == Member && F::kAlternative == I;
  } else {
    return false;
  }
}

// The field of M for `Member` (for a oneof, its alternative I), so that the
// writer's fast path takes keys and presence rules from the schema.
template <class M, auto Member, size_t I = std::variant_npos>
constexpr auto field_of() {
  constexpr size_t at = []<size_t... J>(std::index_sequence<J...>) {
    size_t found = sizeof...(J);
    ((found = is_field_of<FieldAt<J, M>, Member, I>() ? J : found), ...);
    return found;
  }(std::make_index_sequence<kFieldCount<M>>{});
  static_assert(at < kFieldCount<M>, "no such field in the schema");
  return std::get<at>(kSchema<M>.fields);
}

// The numbers of the alternatives of the oneof `Member`, one bit each.
template <class M, auto Member>
constexpr uint64_t oneof_numbers() {
  return []<size_t... J>(std::index_sequence<J...>) {
    return (uint64_t{0} | ... |
            (FieldAt<J, M>::kAlternative != std::variant_npos &&
                     is_field_of<FieldAt<J, M>, Member, FieldAt<J, M>::kAlternative>()
                 ? uint64_t{1} << FieldAt<J, M>::kNumber
                 : 0));
  }(std::make_index_sequence<kFieldCount<M>>{});
}

// A length-delimited field F whose n payload bytes are written apart.
template <class F>
constexpr size_t delimited_len(size_t n) {
  static_assert(F::kKey % 8 == static_cast<uint32_t>(WireType::LengthDelimited));
  return F::kKeySize + wire::varint_size(n) + n;
}

// Its key and length, written front to back; returns where the payload goes.
template <class F>
uint8_t* put_delimited_prefix(uint8_t* p, size_t n) {
  static_assert(F::kKey % 8 == static_cast<uint32_t>(WireType::LengthDelimited));
  return wire::put_varint(wire::put_varint(p, F::kKey), n);
}

// ---- whole messages ----

template <class M, size_t... I>
size_t fields_len(const M& m, std::index_sequence<I...>) {
  return (size_t{0} + ... + FieldAt<I, M>::len(m));
}

template <class M>
size_t body_len(const M& m) {
  return fields_len(m, std::make_index_sequence<kFieldCount<M>>{});
}

// The fields last to first, ending at `end`.
template <class M, size_t... I>
uint8_t* put_fields(uint8_t* end, const M& m, std::index_sequence<I...>) {
  ((end = FieldAt<sizeof...(I) - 1 - I, M>::put(end, m)), ...);
  return end;
}

template <class M>
uint8_t* put_body(uint8_t* end, const M& m) {
  return put_fields(end, m, std::make_index_sequence<kFieldCount<M>>{});
}

// Adds (message, field) to the error path of a failed field; out of line, as
// it happens once per failed decode.
[[gnu::cold, gnu::noinline]] inline std::nullptr_t field_failed(Decoder& d, const char* message, const char* field) {
  d.push(message, field);
  return nullptr;
}

// Field I of M: merges one value into *m.
template <class M, size_t I>
[[gnu::always_inline]] inline const uint8_t* read_field(Decoder& d, const uint8_t* p, FieldKey k, int depth, M* m) {
  p = FieldAt<I, M>::read(d, p, k.wire_type(), depth, m);
  return p != nullptr ? p : field_failed(d, kSchema<M>.name, std::get<I>(kSchema<M>.fields).name);
}

// Reads the value of one field whose key was just read, merging it into *m;
// depth is the budget of m's fields. A failure in a known field adds
// (message, field) to the error path; unknown fields are skipped.
template <class M>
const uint8_t* merge_field(Decoder& d, const uint8_t* p, FieldKey k, int depth, M* m) {
  // One test per field, in a chain the compiler turns into a jump table.
  const uint8_t* q = nullptr;
  const bool known = [&]<size_t... I>(std::index_sequence<I...>) {
    return ((k.field() == FieldAt<I, M>::kNumber && (q = read_field<M, I>(d, p, k, depth, m), true)) || ...);
  }(std::make_index_sequence<kFieldCount<M>>{});
  return known ? q : wire::skip_field(d, p, k, depth);
}

// Reads fields into *m until `limit`; a field that ends past it means the
// message's contents ran past its declared length.
template <class M>
const uint8_t* merge_fields(Decoder& d, const uint8_t* p, const uint8_t* limit, int depth, M* m) {
  while (p < limit) {
    FieldKey key;
    p = wire::read_key(d, p, &key);
    if (p == nullptr) return nullptr;
    p = merge_field(d, p, key, depth, m);
    if (p == nullptr) return nullptr;
  }
  return p == limit ? p : d.fail(wire::kDelimitedLengthExceeded);
}

// Reads a whole payload as the fields of *m (an M, or a wrapper with its own
// merge_field), with the full nesting budget.
template <class M>
[[gnu::always_inline]] inline Result<Unit, DecodeError> merge_top(const uint8_t* data, size_t size, M* m) {
  // A null pointer is the end of the loop's failure signal, so an empty
  // input gets a real address.
  static const uint8_t kEmpty = 0;
  if (size == 0) data = &kEmpty;
  Decoder d(data + size);
  if (merge_fields(d, data, data + size, wire::kRecursionLimit, m) == nullptr) return d.take_error();
  return Unit{};
}

// Writes exactly n = body_len(m) bytes at p.
template <class M>
uint8_t* put_message(uint8_t* p, size_t n, const M& m) {
  [[maybe_unused]] const uint8_t* start = put_body(p + n, m);
  assert(start == p && "body_len and put_body disagree");
  return p + n;
}

template <class M>
Result<Unit, EncodeError> encode_into(const M& m, std::string& out) {
  const size_t n = body_len(m);
  const size_t old = out.size();
  const size_t remaining = out.max_size() - old;
  if (n > remaining) return EncodeError{n, remaining};
  try {
    out.resize(old + n);
  } catch (const std::bad_alloc&) {
    return EncodeError{n, remaining};
  } catch (const std::length_error&) {
    return EncodeError{n, remaining};
  }
  put_message(reinterpret_cast<uint8_t*>(out.data()) + old, n, m);
  return Unit{};
}

}  // namespace plotwick::tb::codec

namespace plotwick::tb {

template <class M>
size_t encoded_len(const M& m) {
  return codec::body_len(m);
}

template <class M>
Result<Unit, EncodeError> encode(const M& m, std::string& out) {
  return codec::encode_into(m, out);
}

template <class M>
Result<M, DecodeError> decode_message(const uint8_t* data, size_t size) {
  M m;
  auto r = codec::merge_top(data, size, &m);
  if (!r) return std::move(r).error();
  return m;
}

}  // namespace plotwick::tb

// Instantiates the public per-message templates of tensorboard.h for M, in
// the file that holds M's schema, inside namespace plotwick::tb.
#define PLOTWICK_MESSAGE_OPS(M)                                           \
  template size_t encoded_len<M>(const M&);                               \
  template Result<Unit, EncodeError> encode<M>(const M&, std::string&);   \
  template Result<M, DecodeError> decode_message<M>(const uint8_t*, size_t);
