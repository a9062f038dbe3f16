// The values of a TensorProto as TensorBoard's tensor_util.make_ndarray reads
// them (one value fills the whole shape; otherwise as many values as
// elements). Every function says false for
// what make_ndarray would refuse; none allocates from a shape alone.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "proto/tensorboard.h"

namespace plotwick::tensor_values {

// TensorFlow's DataType, as proto/ defines it.
using tb::DataType;
using enum tb::DataType;

// Bytes per element of a numeric dtype; 0 for any other.
size_t item_size(int32_t dtype);
// A numeric dtype that is not complex.
bool is_real(int32_t dtype);
// One element at `p` (little-endian, of a real dtype) as a double.
double element(int32_t dtype, const uint8_t* p);
// The number of elements of the tensor's shape (1 for rank 0); false for an
// unknown rank, a negative size or an overflow.
bool element_count(const tb::TensorProto& t, uint64_t* out);
// The most bytes numeric_bytes builds from a *_val field (a single value
// repeated to fill a shape takes memory the file does not hold).
inline constexpr uint64_t kMaxRepeatedBytes = uint64_t{1} << 26;

// The `n` elements of a numeric tensor as little-endian bytes of its dtype:
// a view of tensor_content, or built in `scratch` from the *_val field (false
// beyond kMaxRepeatedBytes).
bool numeric_bytes(const tb::TensorProto& t, uint64_t n, std::string_view* view, std::string* scratch);
// The strings of a string tensor, as many as its shape says.
bool string_elements(const tb::TensorProto& t, const std::vector<std::string>** out);
// A non-negative decimal integer of at most 18 digits.
bool parse_int(std::string_view s, int64_t* out);

// Appends `v` as little-endian bytes.
template <class T>
void put_le(std::string& out, T v) {
  uint8_t b[sizeof(T)];
  for (size_t i = 0; i < sizeof(T); ++i) b[i] = static_cast<uint8_t>(static_cast<uint64_t>(v) >> (8 * i));
  out.append(reinterpret_cast<const char*>(b), sizeof(T));
}

}  // namespace plotwick::tensor_values
