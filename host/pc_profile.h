#pragma once
// The PC profile record and its validity test, header-only so the website setup (which
// writes profiles but sits below the bridge) can use them without the bridge library.

#include <cstdint>
#include <string>
#include <tuple>

#include "base/error.h"
#include "base/json.h"
#include "base/url.h"

namespace oxae {

inline constexpr const char* profileKind = "corvane-pc-profile";

// The signaling URL (wss, path "/ws") of an https origin: nothing but an optional "/" as
// path, no user information, query or fragment, at most 250 bytes.
inline result<std::string> validServer(const std::string& address) {
  auto parsed = parseURL(address);
  if (!parsed || address.size() > 250 || parsed->scheme != "https" || parsed->hostname().empty() ||
      parsed->hasUser || parsed->hasQuery || parsed->hasFragment ||
      !(parsed->rawPath.empty() || parsed->rawPath == "/")) {
    return fail("Gunakan alamat server HTTPS tanpa path, query, atau kata sandi");
  }
  return "wss://" + parsed->hostPort() + "/ws";
}

struct pcProfile {
  std::string Kind;
  std::int64_t Version = 0;
  std::string WorkerName;
  std::string Server;
  std::string ServerKey;
  std::string AccountID;
  bool Ready = false;

  // Usable: the right kind, an https origin as server, a key of 32 to 200 bytes.
  bool valid() const {
    return Kind == profileKind && validServer(Server).has_value() && ServerKey.size() >= 32 &&
           ServerKey.size() <= 200;
  }
};

template <>
struct jsonRecord<pcProfile> {
  static constexpr auto fields = std::make_tuple(
      jsonField("kind", &pcProfile::Kind), jsonField("version", &pcProfile::Version),
      jsonField("workerName", &pcProfile::WorkerName, omitEmpty), jsonField("server", &pcProfile::Server),
      jsonField("serverKey", &pcProfile::ServerKey), jsonField("accountID", &pcProfile::AccountID, omitEmpty),
      jsonField("ready", &pcProfile::Ready));
};

}  // namespace oxae
