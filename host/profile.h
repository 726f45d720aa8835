#pragma once
// The PC profile: ties this PC to the user's own relay website.

#include <cstdint>
#include <string>
#include <tuple>

#include "base/json.h"

namespace oxae {

struct pcProfile {
  std::string Kind;
  std::int64_t Version = 0;
  std::string WorkerName;
  std::string Server;
  std::string ServerKey;
  std::string AccountID;
  bool Ready = false;

  // Usable: the right kind, an https origin as server, a key of 32 to 200 bytes.
  bool valid() const;
};

inline constexpr const char* profileKind = "corvane-pc-profile";

template <>
struct jsonRecord<pcProfile> {
  static constexpr auto fields = std::make_tuple(
      jsonField("kind", &pcProfile::Kind), jsonField("version", &pcProfile::Version),
      jsonField("workerName", &pcProfile::WorkerName, omitEmpty), jsonField("server", &pcProfile::Server),
      jsonField("serverKey", &pcProfile::ServerKey), jsonField("accountID", &pcProfile::AccountID, omitEmpty),
      jsonField("ready", &pcProfile::Ready));
};

}  // namespace oxae
