/*
 * Registers the phone service with the engine: engine hooks for the serial, the online check, the
 * icon diagnostics and the pairing expiry, plus one route per service operation. Two adapters turn
 * a member-function pointer into a jsonHandler. One parses the body as a JSON object first; the
 * other ignores the request.
 */
#include "engine/phone_routes.h"

#include <utility>

namespace oxae {
namespace {

using bodyOperation = result<orderedJson> (phoneService::*)(const orderedJson&);
using plainOperation = result<orderedJson> (phoneService::*)();

jsonHandler withBody(phoneService& phone, bodyOperation operation) {
  // Captures phone by reference, so the service must outlive every handler that can still run.
  return [&phone, operation](const engineRequest& request) -> result<orderedJson> {
    auto body = request.jsonObject();
    // A body that is not one JSON object is refused with the request's own user text, and the
    // operation is never called.
    if (!body) return std::unexpected(body.error());
    return (phone.*operation)(*body);
  };
}

jsonHandler without(phoneService& phone, plainOperation operation) {
  return [&phone, operation](const engineRequest&) { return (phone.*operation)(); };
}

}  // namespace

void attachPhone(engine& ombrix, phoneService& phone) {
  ombrix.phoneSerial = [&phone] { return phone.serial(); };
  // The serial argument is ignored: online checks the service's own current phone.
  ombrix.phoneOnline = [&phone](const std::string&) { return phone.online(); };
  ombrix.iconDiagnostics = [&phone] { return phone.iconDiagnostics(); };
  // Each cleanup pass forgets an expired QR pairing, unless the pairing lock is busy at that
  // moment.
  ombrix.onCleanup([&phone] { phone.dropExpiredPairing(); });

  ombrix.route("POST", "/api/connect", withBody(phone, &phoneService::connect));
  ombrix.route("POST", "/api/pair", withBody(phone, &phoneService::pair));
  ombrix.route("POST", "/api/pairing/start", without(phone, &phoneService::pairingStart));
  ombrix.route("POST", "/api/pairing/status", withBody(phone, &phoneService::pairingStatus));
  ombrix.route("POST", "/api/pairing/cancel", withBody(phone, &phoneService::pairingCancel));
  ombrix.route("GET", "/api/devices", without(phone, &phoneService::devices));
  ombrix.route("GET", "/api/apps", without(phone, &phoneService::apps));
  ombrix.route("POST", "/api/icons", withBody(phone, &phoneService::icons));
  ombrix.route("GET", "/api/battery", without(phone, &phoneService::battery));
}

}  // namespace oxae
