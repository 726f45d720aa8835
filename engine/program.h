#pragma once
// The engine with the features ombrix-engine runs, wired and owned together. The phone
// connection is made after the engine, since its ADB runs end with the engine's work
// context, and goes after it: destroying the engine waits for every handler still running,
// and handlers use the phone.

#include <filesystem>
#include <functional>
#include <memory>

#include "base/context.h"
#include "base/error.h"
#include "engine/engine.h"
#include "engine/phone/adb.h"
#include "engine/phone/phone_service.h"

namespace oxae {

class ombrixProgram {
 public:
  using adbFactory = std::function<adbRunner(const std::filesystem::path& adb, contextPtr ctx)>;

  // The engine, not started yet, and its phone connection over the ADB of config.adbPath
  // (through makeAdb; makeAdbRunner when unset).
  static result<std::unique_ptr<ombrixProgram>> create(engineConfig config, adbFactory makeAdb = {});
  ~ombrixProgram();
  ombrixProgram(const ombrixProgram&) = delete;
  ombrixProgram& operator=(const ombrixProgram&) = delete;

  engine& core() { return *engine_; }
  phoneService& phone() { return *phone_; }

 private:
  ombrixProgram() = default;

  std::unique_ptr<phoneService> phone_;
  std::unique_ptr<engine> engine_;
};

}  // namespace oxae
