// The launch and link grammar must never crash; an accepted connect link must give
// back the same request through its canonical URI.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "host/launch.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace oxae;
  std::string text(reinterpret_cast<const char*>(data), size);
  (void)parseLaunch({text});
  (void)protocolState(text);
  (void)validOrigin(text);
  auto link = parseLink(text);
  if (link && *link) {
    auto again = parseLink((*link)->URI());
    if (!again || !*again || (*again)->Origin != (*link)->Origin || (*again)->State != (*link)->State) std::abort();
  }
  return 0;
}
