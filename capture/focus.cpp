#include "capture/focus.h"

#include <atomic>
#include <chrono>

namespace oxae {
namespace {

std::atomic<std::int64_t> polledAt{0};
std::atomic<bool> editableNow{false};
std::atomic<bool> passwordNow{false};

}  // namespace

focusState judgeFocus(const focusProperties& element) {
  bool editable = element.controlType.known && element.hasKeyboardFocus.value != 0 &&
                  (element.controlType.value == editControlType || element.textEditPattern.value != 0) &&
                  (!element.valueIsReadOnly.known || element.valueIsReadOnly.value == 0);
  return {editable, editable && element.isPassword.value != 0};
}

void publishFocus(std::int64_t pollNanos, focusState state) {
  polledAt.store(pollNanos);
  editableNow.store(state.editable);
  passwordNow.store(state.password);
}

focusState focusInfoAt(std::int64_t nowNanos) {
  if (nowNanos - polledAt.load() > focusStaleNanos) return {};
  return {editableNow.load(), passwordNow.load()};
}

std::int64_t unixNanos() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch()).count();
}

focusState focusInfo() { return focusInfoAt(unixNanos()); }

}  // namespace oxae
