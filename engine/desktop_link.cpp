/*
 * Redeems the one-time tickets the bridge writes. A ticket is read and checked against the
 * presenting origin and its age, then claimed by renaming it, so a second redeemer fails at the
 * rename. An empty clock falls back to the system clock in seconds.
 */
#include "engine/desktop_link.h"

#include <chrono>
#include <string>
#include <system_error>

#include "base/files.h"
#include "base/json.h"
#include "base/website_link.h"

namespace oxae {
namespace fs = std::filesystem;

namespace {

constexpr std::size_t ticketLimit = 2048;
constexpr double earliestAge = -10;  // a ticket may come from a clock slightly ahead
constexpr double latestAge = 180;

double systemSeconds() {
  using namespace std::chrono;
  return duration<double>(system_clock::now().time_since_epoch()).count();
}

}  // namespace

desktopLink::desktopLink(fs::path stateFolder, wallClock now)
    : folder_(std::move(stateFolder)), now_(now ? std::move(now) : wallClock(systemSeconds)) {}

bool desktopLink::redeem(std::string_view state, std::string_view origin) const {
  // The state becomes part of a file name, so it is checked before any path is built.
  if (!validLinkState(state)) return false;
  fs::path ticket = folder_ / "tickets" / (std::string(state) + ".json");
  auto text = readFileLimited(ticket, ticketLimit);
  if (!text) return false;
  auto parsed = parseJSON(*text);
  if (!parsed || !parsed->is_object()) return false;
  auto created = parsed->find("created");
  auto ticketOrigin = parsed->find("origin");
  if (created == parsed->end() || !created->is_number() || ticketOrigin == parsed->end() || !ticketOrigin->is_string()) {
    return false;
  }
  if (ticketOrigin->get<std::string>() != origin) return false;
  double age = now_() - created->get<double>();
  // Age is now minus created. With created 1000, now 1100 gives 100 and is accepted, now 1200
  // gives 200 and is refused, and now 995 gives -5 and is accepted. The negated test also refuses
  // NaN.
  if (!(age >= earliestAge && age <= latestAge)) return false;

  // The rename is the one step only a single redeemer can win.
  fs::path used = ticket;
  used.replace_extension(".used");
  std::error_code ec;
  fs::rename(ticket, used, ec);
  if (ec) return false;
  // If the delete fails, only the ".used" file remains, which redeem never reads, so the ticket
  // stays spent.
  fs::remove(used, ec);
  return true;
}

}  // namespace oxae
