#include "host/profile.h"

#include "host/bridge.h"

namespace oxae {

bool pcProfile::valid() const {
  return Kind == profileKind && validServer(Server).has_value() && ServerKey.size() >= 32 && ServerKey.size() <= 200;
}

}  // namespace oxae
