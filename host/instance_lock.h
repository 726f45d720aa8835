#pragma once
// The per-user single-instance lock: whoever takes it first is the primary bridge.

#include <memory>

#include "base/error.h"

namespace oxae {

class instanceLock {
 public:
  virtual ~instanceLock() = default;
  // True for the one process of this user that runs the bridge.
  virtual bool primary() const = 0;
};

// Fails only when the lock cannot be made at all.
result<std::unique_ptr<instanceLock>> createInstanceLock();

}  // namespace oxae
