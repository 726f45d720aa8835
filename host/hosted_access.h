#pragma once
// Access for the public site: it links itself to this bridge through a ticket the person
// at the PC approves, then calls the "/web-api/" routes with the site token it got.
// hostedHTTP is offered every request before the local routes.

#include <chrono>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/http.h"
#include "base/signal.h"
#include "base/task.h"
#include "base/thread_safety.h"

namespace oxae {

class bridge;

inline constexpr std::size_t hostedTicketLimit = 16;
inline constexpr std::size_t hostedTokenLimit = 32;
inline constexpr std::chrono::seconds hostedTicketLife{120};
inline constexpr std::chrono::seconds hostedAnswerTime{90};
inline constexpr std::chrono::hours hostedTokenLife{24};

// One pending or decided link request, stored under its state.
struct hostTicket {
  std::string Token;  // empty while pending or refused
  std::chrono::steady_clock::time_point Expires;
  bool Denied = false;
};

// The site token of an exchange (empty unless approved) and its HTTP status.
struct hostExchange {
  std::string token;
  int status = 404;
};

// 64 lower-case hexadecimal characters: the form of link states and site tokens.
bool hostedKeyValid(std::string_view text);

// The tickets and site tokens of this bridge process, in memory only.
class hostedAccess {
 public:
  using clock = std::chrono::steady_clock;
  using approveFn = std::function<bool(const contextPtr&)>;

  hostedAccess() = default;
  ~hostedAccess() { stop(); }
  hostedAccess(const hostedAccess&) = delete;
  hostedAccess& operator=(const hostedAccess&) = delete;

  // A ticket for the state, new or still live; false for a malformed state or when 16
  // tickets live. A new ticket asks the person unless the website was approved before.
  // quit must outlive the approvals this starts (stop() ends them).
  bool issue(const std::string& state, signal& quit) EXCLUDES(mu);
  // Status 200 (with the token, once), 202 pending, 403 refused, 404 unknown or expired,
  // 429 too many live site tokens; a decided ticket is used up by the exchange.
  hostExchange exchange(const std::string& state) EXCLUDES(mu);
  bool authorized(const std::string& token) EXCLUDES(mu);
  // Ends every pending approval and waits for them; later issues ask nobody.
  void stop();

  mutex mu;
  bool approved GUARDED_BY(mu) = false;
  std::map<std::string, hostTicket> tickets GUARDED_BY(mu);
  std::map<std::string, clock::time_point> tokens GUARDED_BY(mu);
  // Asks the person at the PC; unset refuses. Set before the first issue.
  approveFn approve;
  // Test seam: the time every limit above is measured with.
  std::function<clock::time_point()> now = [] { return clock::now(); };

 private:
  void ask(const std::string& state, signal& quit, const contextPtr& owner) EXCLUDES(mu);
  void decide(const std::string& state, bool yes) EXCLUDES(mu);

  taskGroup approvals_;
};

// The reply when the request belongs to the hosted-site routes; none otherwise.
std::optional<routeReply> hostedHTTP(bridge& owner, const httpRequest& request);

}  // namespace oxae
