#pragma once
// The JSON form of an input command: unknown keys ignored, absent keys zero (read it
// with jsonMode::lenient).

#include "base/json.h"
#include "capture/capture_provider.h"

namespace oxae {

template <>
struct jsonRecord<command> {
  static constexpr auto fields = std::make_tuple(
      jsonField("action", &command::Action), jsonField("x", &command::X), jsonField("y", &command::Y),
      jsonField("delta", &command::Delta), jsonField("key", &command::Key), jsonField("text", &command::Text),
      jsonField("dx", &command::DX), jsonField("dy", &command::DY));
};

}  // namespace oxae
