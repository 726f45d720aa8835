/*
 * Builds the engine and its phone service as one owned unit, wires them together, and tears them
 * down engine first.
 */
#include "engine/program.h"

#include <utility>

#include "engine/phone_routes.h"

namespace oxae {

result<std::unique_ptr<ombrixProgram>> ombrixProgram::create(engineConfig config, adbFactory makeAdb) {
  if (!makeAdb) makeAdb = [](const std::filesystem::path& adb, contextPtr ctx) { return makeAdbRunner(adb, std::move(ctx)); };
  // config is moved into engine::create below, so both paths are copied out before that.
  const std::filesystem::path adb = config.adbPath;
  const std::filesystem::path folder = config.programFolder;
  auto made = engine::create(std::move(config));
  if (!made) return std::unexpected(made.error());
  std::unique_ptr<ombrixProgram> program(new ombrixProgram());
  program->engine_ = std::move(*made);
  program->phone_ = std::make_unique<phoneService>(
      phoneService::seams{.adb = makeAdb(adb, program->engine_->workContext()), .programFolder = folder});
  attachPhone(*program->engine_, *program->phone_);
  return program;
}

ombrixProgram::~ombrixProgram() {
  // The engine first: its end waits for the handlers that may still use the phone.
  engine_.reset();
  phone_.reset();
}

}  // namespace oxae
