// SummaryReader: reads the records of one event file front to back, checks
// both checksums of each record and decodes each payload into an Event.
#pragma once

#include <memory>
#include <optional>

#include "core/error.h"
#include "core/io.h"
#include "proto/tensorboard.h"

namespace plotwick {

class SummaryReader {
 public:
  explicit SummaryReader(std::unique_ptr<ByteSource> source);

  // One record: an Event, an Error, or std::nullopt for end of iteration.
  // May be called again after any outcome; a file that grew is read on.
  Res<std::optional<tb::Event>> next();
};

}  // namespace plotwick
