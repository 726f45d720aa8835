#pragma once
// The Linux focus monitor: follows the keyboard focus of the desktop over the
// accessibility bus (AT-SPI, spoken over D-Bus) and publishes the verdict as the
// process-wide focus state of capture/focus.h.

#include <chrono>
#include <cstdint>

#include "capture/capture_provider.h"

namespace oxae {

// An accessible as the monitor sees it: its role, its state bits (bit n is AT-SPI state
// n) and whether it offers the EditableText interface.
struct accessibleFacts {
  std::uint32_t role = 0;
  std::uint64_t states = 0;
  bool editableText = false;
};

// Editable: it has the focus, its text can be changed (editable, not read-only, not
// defunct) and it is a text field (a text role or EditableText). Password: editable and
// a password field.
focusState judgeAccessible(const accessibleFacts& element);

struct atspiFocusTiming {
  // How often the verdict is checked again and published; well inside the two seconds
  // after which a published state counts as stale.
  std::chrono::milliseconds republish{500};
  // How long to wait before looking for the accessibility bus again after it went
  // away or could not be reached.
  std::chrono::milliseconds retry{5000};
};

// Starts the monitor on a thread of its own and returns at once; does nothing while it
// runs. Without an accessibility bus the monitor writes one log line and the state reads
// as nothing editable; nothing else depends on it.
void startAtspiFocus(atspiFocusTiming timing = {});
// Stops the monitor and joins its thread; true when it ended within the bound.
bool stopAtspiFocus();

}  // namespace oxae
