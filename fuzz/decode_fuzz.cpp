// Fuzzes Event decoding with arbitrary payload bytes. Besides "no crash, no
// leak, no undefined behaviour", every payload that decodes must round-trip:
// encode appends exactly encoded_len bytes, those bytes decode again to an
// equal event, and encoding that event gives the same bytes.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "base/error.h"
#include "proto/tensorboard.h"

namespace {

using plotwick::Error;
namespace tb = plotwick::tb;

[[noreturn]] void fail(const char* what) {
  std::fprintf(stderr, "decode_fuzz invariant broken: %s\n", what);
  std::abort();
}

// Encodes after a one-byte prefix so that "appends" is checked, not "writes".
std::string encode_appending(const tb::Event& event) {
  std::string out = "P";
  const size_t len = tb::encoded_len(event);
  if (!tb::encode(event, out).ok()) fail("encode failed on a decoded event");
  if (out.size() != 1 + len) fail("encoded_len differs from the bytes encode appended");
  if (out[0] != 'P') fail("encode changed bytes before its output");
  return out.substr(1);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto decoded = tb::decode(data, size);
  if (!decoded.ok()) {
    // The error texts are built from decoder output; build them too.
    Error err(std::move(decoded).error());
    if (err.display().empty() || err.debug().empty()) fail("empty error text");
    return 0;
  }
  const tb::Event& event = decoded.value();
  const std::string bytes = encode_appending(event);

  auto again = tb::decode(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size());
  if (!again.ok()) fail("re-encoded event does not decode");
  // A NaN anywhere makes the event unequal to itself; the byte comparison
  // below still covers such events.
  if (event == event && !(again.value() == event)) fail("re-encoded event decodes to a different event");
  if (encode_appending(again.value()) != bytes) fail("encoding is not stable across a round trip");
  return 0;
}
