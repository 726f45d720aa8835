/*
 * Runs the link-and-token exchange for the public site and serves the routes that site may call. A
 * native caller posts a 64-hex state, and issue stores a ticket for it and asks the person on a
 * background task through approve. decide turns that answer into a token or a refusal. The site
 * polls exchange with the same state until it gets the token, and authorized checks that token on
 * every later call. Tickets, tokens and the approved flag sit under mu, while the prompt itself
 * runs outside the lock.
 */
#include "host/hosted_access.h"

#include <algorithm>
#include <utility>

#include "base/json.h"
#include "base/log.h"
#include "base/random.h"
#include "base/settings.h"
#include "base/url.h"
#include "host/bridge.h"
#include "host/local_service.h"
#include "host/pairing.h"

namespace oxae {
namespace {

struct hostLinkRequest {
  std::string State;
};

struct siteStartRequest {
  std::string Mode;
};

}  // namespace

template <>
struct jsonRecord<hostLinkRequest> {
  static constexpr auto fields = std::make_tuple(jsonField("state", &hostLinkRequest::State));
};

template <>
struct jsonRecord<siteStartRequest> {
  static constexpr auto fields = std::make_tuple(jsonField("mode", &siteStartRequest::Mode));
};

bool hostedKeyValid(std::string_view text) {
  return text.size() == 64 &&
         std::ranges::all_of(text, [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

bool hostedAccess::issue(const std::string& state, signal& quit) {
  if (!hostedKeyValid(state)) return false;
  {
    mutexLock lock(mu);
    const auto at = now();
    // Expired tickets are dropped first, so the limit counts only live ones, and a repeated live
    // state returns true without asking a second time.
    std::erase_if(tickets, [&](const auto& entry) { return entry.second.Expires < at; });
    if (tickets.contains(state)) return true;
    if (tickets.size() >= hostedTicketLimit) return false;
    hostTicket ticket{.Token = "", .Expires = at + hostedTicketLife, .Denied = false};
    // Once any approval has said yes, later tickets get their token here at once and nobody is
    // asked again.
    if (approved) {
      auto token = randomToken();
      if (!token) {
        logLine("hosted-site link refused: " + token.error().text);
        return false;
      }
      ticket.Token = std::move(*token);
      tickets.emplace(state, std::move(ticket));
      return true;
    }
    tickets.emplace(state, std::move(ticket));
  }
  // mu is released before starting, because ask and decide take it themselves.
  const bool started = approvals_.start(
      "site-approval", [this, state, &quit](const contextPtr& owner) { ask(state, quit, owner); });
  // Ending already: nobody is left to answer, so the ticket is refused at once.
  if (!started) decide(state, false);
  return true;
}

void hostedAccess::ask(const std::string& state, signal& quit, const contextPtr& owner) {
  const auto askedAt = now();
  // The prompt is bounded by hostedAnswerTime through this child context, and raising quit cancels
  // it, so a pending prompt ends with the program.
  auto asking = context::withTimeout(owner, hostedAnswerTime);
  auto watch = quit.onRaise([asking] { asking->cancel(); });
  // An unset approve counts as a refusal.
  bool yes = approve && approve(asking);
  // A yes that comes after the time to answer, or after the quit signal, is no yes.
  yes = yes && !asking->done() && now() - askedAt < hostedAnswerTime;
  // The watcher captures asking, so it is removed before this call returns and the context goes
  // away.
  if (watch) quit.forget(watch);
  decide(state, yes);
  asking->cancel();
}

void hostedAccess::decide(const std::string& state, bool yes) {
  // The token is drawn before taking mu so a slow random source does not hold the lock; a failed
  // draw turns a yes into a refusal.
  std::string token;
  if (yes) {
    auto made = randomToken();
    if (made) {
      token = std::move(*made);
    } else {
      logLine("hosted-site link refused: " + made.error().text);
    }
  }
  mutexLock lock(mu);
  auto found = tickets.find(state);
  // An answer for a ticket that already expired or was already exchanged is dropped.
  if (found == tickets.end() || found->second.Expires < now()) return;
  if (token.empty()) {
    found->second.Denied = true;
    return;
  }
  found->second.Token = std::move(token);
  // This flag is what lets issue skip the prompt for every later ticket.
  approved = true;
}

hostExchange hostedAccess::exchange(const std::string& state) {
  mutexLock lock(mu);
  const auto at = now();
  auto found = tickets.find(state);
  if (found == tickets.end()) return {"", 404};
  if (found->second.Expires < at) {
    tickets.erase(found);
    return {"", 404};
  }
  if (found->second.Denied) {
    tickets.erase(found);
    return {"", 403};
  }
  // A pending ticket stays in place so the site can poll again with the same state.
  if (found->second.Token.empty()) return {"", 202};
  std::string token = std::move(found->second.Token);
  // The ticket is erased before the token limit is checked, so a 429 also uses up the ticket and
  // its token.
  tickets.erase(found);
  // Expired tokens are pruned first; only with 32 live ones does the exchange return 429.
  std::erase_if(tokens, [&](const auto& entry) { return entry.second < at; });
  if (tokens.size() >= hostedTokenLimit) return {"", 429};
  // A token lives hostedTokenLife from its exchange, not from its approval.
  tokens[token] = at + hostedTokenLife;
  return {token, 200};
}

bool hostedAccess::authorized(const std::string& token) {
  // The format is checked before locking, so a malformed header never touches the map; a token is
  // live only strictly before its expiry.
  if (!hostedKeyValid(token)) return false;
  mutexLock lock(mu);
  auto found = tokens.find(token);
  return found != tokens.end() && found->second > now();
}

void hostedAccess::stop() { (void)approvals_.stop(); }

namespace {

constexpr const char* linkRefused = "Tautan tidak valid";
constexpr const char* notFound = "404 page not found";
constexpr const char* linkFirst = "Hubungkan situs ke Corvane di PC terlebih dahulu.";

// The hand-off of a later start of the program: native callers only.
routeReply hostLink(bridge& owner, const httpRequest& request) {
  // A browser sends Origin or Sec-Fetch-Site, so either header marks the request as not coming
  // from a native caller.
  if (request.method != "POST" || request.hasHeader("Origin") || request.hasHeader("Sec-Fetch-Site")) {
    return plainError(403, "Permintaan ditolak");
  }
  hostLinkRequest body;
  // A malformed body, a state that is not 64 hex characters, or a full ticket table all get the
  // same 400.
  if (!decodeBody(request, body) || !owner.hosted.issue(body.State, owner.quit)) return plainError(400, linkRefused);
  return writeResponse(202, json{{"pending", true}});
}

// Returns the first state value in the query, or empty when there is no query or it does not
// parse; the caller's hostedKeyValid then refuses an empty result.
std::string queryState(const httpRequest& request) {
  auto mark = request.target.find('?');
  if (mark == std::string::npos) return "";
  auto values = parseQuery(std::string_view(request.target).substr(mark + 1));
  if (!values) return "";
  auto found = std::ranges::find_if(*values, [](const auto& pair) { return pair.first == "state"; });
  return found == values->end() ? "" : found->second;
}

// Everything after the Origin check, preflight included.
routeReply siteRoute(bridge& owner, const httpRequest& request) {
  const std::string& path = request.path;
  const bool get = request.method == "GET";
  const bool post = request.method == "POST";
  // The preflight is answered before the token check, since browsers send it without the custom
  // header.
  if (request.method == "OPTIONS") {
    return routeReply{204,
                      "",
                      "",
                      {{"Access-Control-Allow-Methods", "GET, POST, OPTIONS"},
                       {"Access-Control-Allow-Headers", "Content-Type, X-Corvane-Host"},
                       {"Access-Control-Max-Age", "600"}},
                      {}};
  }
  // The link route comes before authorization because the site has no token until this exchange
  // succeeds; pending is true only for status 202.
  if (get && path == "/web-api/link") {
    std::string state = queryState(request);
    if (!hostedKeyValid(state)) return plainError(400, linkRefused);
    auto [token, status] = owner.hosted.exchange(state);
    return writeResponse(status, json{{"pending", status == 202}, {"token", token}});
  }
  // Every route below needs a live site token in the custom host header.
  if (!owner.hosted.authorized(request.header("X-Corvane-Host").value_or(""))) return errorResponse(403, linkFirst);
  if (get && path == "/web-api/state") return writeResponse(200, owner.snapshot());
  if (post && path == "/web-api/start") {
    siteStartRequest body;
    // Mode may only be empty or auto.
    if (!decodeBody(request, body) || (!body.Mode.empty() && body.Mode != "auto")) {
      return errorResponse(400, invalidRequestText);
    }
    // The site can only start public mode: no server, no key.
    if (auto started = owner.start("", "", "auto"); !started) return errorResponse(400, started.error().text);
    return writeResponse(200, owner.snapshot());
  }
  if (post && path == "/web-api/stop") {
    owner.stop();
    return writeResponse(200, owner.snapshot());
  }
  if (get && path == "/web-api/pairing-qr") return pairingQRReply(owner);
  return plainError(404, notFound);
}

}  // namespace

std::optional<routeReply> hostedHTTP(bridge& owner, const httpRequest& request) {
  const bool handOff = request.path == "/internal/host-link";
  // Any other path returns none, so the caller goes on to the local routes.
  if (!handOff && !request.path.starts_with("/web-api/")) return std::nullopt;
  // Both entry paths first need a Host that hostAccepted takes.
  if (!hostAccepted(owner, request.header("Host").value_or(""))) return plainError(403, "Host ditolak");
  if (handOff) return hostLink(owner, request);
  const std::string& mirror = currentSettings().mirrorOrigin;
  // An empty configured origin refuses every site request; otherwise Origin must equal it exactly.
  if (mirror.empty() || request.header("Origin") != mirror) return plainError(403, "Origin ditolak");
  routeReply reply = siteRoute(owner, request);
  // On every answer from here on, so the site can read refusals too.
  reply.headers.insert(reply.headers.begin(), {{"Access-Control-Allow-Origin", mirror},
                                               {"Vary", "Origin"},
                                               {"Access-Control-Allow-Private-Network", "true"}});
  return reply;
}

}  // namespace oxae
