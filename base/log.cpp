#include "base/log.h"

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <mutex>
#include <string>
#include <system_error>

#ifndef _WIN32
#include <fcntl.h>
#include <unistd.h>
#endif

namespace oxae {
namespace {
std::mutex logMu;
std::FILE* logFile = nullptr;
bool toStandardError = false;
}  // namespace

status openLog(const std::filesystem::path& path) {
#ifdef _WIN32
  std::FILE* file = _wfopen(path.c_str(), L"ab");
  if (!file) return std::unexpected(error("open " + path.string() + ": failed"));
#else
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  if (fd < 0) return std::unexpected(error("open " + path.string() + ": " + std::generic_category().message(errno)));
  std::FILE* file = ::fdopen(fd, "a");
  if (!file) {
    ::close(fd);
    return std::unexpected(error("open " + path.string() + ": failed"));
  }
#endif
  std::lock_guard lock(logMu);
  if (logFile) std::fclose(logFile);
  logFile = file;
  return {};
}

void closeLog() {
  std::lock_guard lock(logMu);
  if (logFile) std::fclose(logFile);
  logFile = nullptr;
}

void copyLogToStandardError(bool on) {
  std::lock_guard lock(logMu);
  toStandardError = on;
}

void logLine(std::string_view text) {
  std::time_t now = std::chrono::system_clock::to_time_t(std::chrono::system_clock::now());
  std::tm local{};
#ifdef _WIN32
  localtime_s(&local, &now);
#else
  localtime_r(&now, &local);
#endif
  char prefix[32];
  std::strftime(prefix, sizeof prefix, "%Y/%m/%d %H:%M:%S ", &local);
  std::lock_guard lock(logMu);
  if (!logFile && !toStandardError) return;
  std::string line(prefix);
  line.append(text);
  if (line.empty() || line.back() != '\n') line.push_back('\n');
  if (logFile) {
    std::fwrite(line.data(), 1, line.size(), logFile);
    std::fflush(logFile);
  }
  if (toStandardError) {
    std::fwrite(line.data(), 1, line.size(), stderr);
    std::fflush(stderr);
  }
}

}  // namespace oxae
