#pragma once
// Joins the phone connection to the engine: its routes, the phone in the state and the
// diagnostics, and the expiry of a forgotten QR pairing in the cleanup task.

#include "engine/engine.h"
#include "engine/phone/phone_service.h"

namespace oxae {

// phone must outlive the engine: destroying the engine waits for the handlers that use it.
void attachPhone(engine& ombrix, phoneService& phone);

}  // namespace oxae
