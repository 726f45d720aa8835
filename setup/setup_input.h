/*
 * Holds the website setup request's fields and maps each to its JSON member name, so the page's
 * camelCase keys fill these capitalized fields; Publish is the only non-string field.
 */
#pragma once
// The website setup request, as the local page sends it.

#include <string>
#include <tuple>

#include "base/json.h"

namespace oxae {

struct setupInput {
  std::string AccountID;
  std::string APIToken;
  std::string WorkerName;
  std::string TurnID;
  std::string TurnToken;
  bool Publish = false;
};

template <>
struct jsonRecord<setupInput> {
  static constexpr auto fields = std::make_tuple(
      jsonField("accountID", &setupInput::AccountID), jsonField("apiToken", &setupInput::APIToken),
      jsonField("workerName", &setupInput::WorkerName), jsonField("turnID", &setupInput::TurnID),
      jsonField("turnToken", &setupInput::TurnToken), jsonField("publish", &setupInput::Publish));
};

}  // namespace oxae
