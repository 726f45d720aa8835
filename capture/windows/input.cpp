/*
 * Turns a command into INPUT records and hands them to SendInput, which is looked up once in
 * user32.dll. The screen size goes to encodeInput for positions, or zero by zero when it is
 * unknown.
 */
#include "capture/input.h"
#include "capture/native_capture.h"
#include "capture/windows/system.h"
#include "capture/windows/windows_capture.h"

namespace oxae {

// SendInput is told that each record is sizeof(inputRecord) bytes, so the two types must match.
static_assert(sizeof(INPUT) == sizeof(inputRecord), "the record images are laid out as INPUT");

status applyInput(const command& input) {
  static auto sendInput = systemFunction<UINT WINAPI(UINT, INPUT*, int)>(L"user32.dll", "SendInput");
  auto screen = dimensions();
  int width = screen ? screen->width : 0, height = screen ? screen->height : 0;
  std::vector<inputRecord> records = encodeInput(input, width, height);
  // A command that encodes to nothing succeeds without sending, even when SendInput could not be
  // found.
  if (records.empty()) return {};
  if (!sendInput) return fail("Windows input rejected: " + systemErrorText(ERROR_PROC_NOT_FOUND));
  // One call, so Windows inserts the whole sequence without anything in between.
  UINT inserted = sendInput(static_cast<UINT>(records.size()), reinterpret_cast<INPUT*>(records.data()),
                            static_cast<int>(sizeof(inputRecord)));
  // SendInput returns how many records it inserted, and any shortfall is reported with the
  // thread's last error.
  if (inserted != records.size()) return fail("Windows input rejected: " + systemErrorText(GetLastError()));
  return {};
}

}  // namespace oxae
