/*
 * Pulls records from a byte source and decodes each payload into the single event_ member, which
 * next() moves out and next_borrowed() lends as a pointer.
 */
#include "core/event_reader.h"

#include <utility>

namespace plotwick {

Result<EventReader, IoError> EventReader::open(std::string_view path) {
  auto file = File::open_read(path);
  if (!file) return file.error();
  return EventReader(std::make_unique<FileSource>(std::move(file).value()));
}

Result<std::optional<tb::Event>> EventReader::next() {
  auto r = next_borrowed();
  if (!r) return std::move(r).error();
  // A null pointer marks the end, not a failure, so it becomes an empty optional.
  if (r.value() == nullptr) return std::optional<tb::Event>();
  return std::optional<tb::Event>(std::move(event_));
}

Result<const tb::Event*> EventReader::next_borrowed() {
  auto got = records_.next([this](const uint8_t* data, size_t size) { return tb::decode_into(data, size, event_); });
  if (!got) return std::move(got).error();
  return got.value() ? &event_ : nullptr;
}

}  // namespace plotwick
