/*
 * Implements the launch queue and the bridge's control of its one sharing session. start checks
 * the server, key, mode and platform, then under operation ends any current session and installs a
 * new one that runs on its own task. stopCurrent asks the session to stop, waits for its done
 * signal, stops the task and resets the state. update applies changes only from the current
 * session, so a session being replaced cannot overwrite its successor's state. next wakes on a
 * push or on the quit signal.
 */
#include "host/bridge.h"

#include <cstdio>
#include <cstdlib>

#include "base/log.h"
#include "base/random.h"
#include "base/settings.h"
#include "base/url.h"
#include "session/sharing_session.h"

namespace oxae {
namespace {

constexpr const char* keyRefused = "Impor profil PC privat atau isi kunci pendaftaran yang valid";
constexpr const char* modeRefused = "Mode koneksi tidak valid";
constexpr const char* platformRefused = "Bridge desktop memerlukan Windows 10/11 64-bit";
constexpr const char* setupRunning = "Tunggu penyiapan Cloudflare selesai sebelum mulai berbagi";

// Trims ASCII whitespace at both ends; an all-space string becomes empty.
std::string trimSpace(const std::string& text) {
  constexpr const char* space = " \t\r\n\v\f";
  auto first = text.find_first_not_of(space);
  if (first == std::string::npos) return {};
  auto last = text.find_last_not_of(space);
  return text.substr(first, last - first + 1);
}

stateMap stoppedState() { return {{"active", false}, {"state", std::string("stopped")}, {"route", std::string("none")}}; }

}  // namespace

bool launchQueue::tryPush(launchRequest request) {
  {
    mutexLock lock(mu_);
    if (items_.size() >= capacity_) return false;
    items_.push_back(std::move(request));
  }
  // The notify comes after the lock is released, so the woken waiter does not block on it at once.
  cv_.notify_one();
  return true;
}

std::optional<launchRequest> launchQueue::next(signal& quit) {
  // The hook takes the lock before notifying, so a raise cannot fall between the waiter's check
  // and its wait and be missed.
  auto wake = quit.onRaise([this] {
    mutexLock lock(mu_);
    cv_.notify_all();
  });
  mutexLock lock(mu_);
  while (!quit.raised() && items_.empty()) cv_.wait(lock);
  std::optional<launchRequest> out;
  // Once quit is raised, nothing is returned, even when requests are still queued.
  if (!quit.raised()) {
    out = std::move(items_.front());
    items_.pop_front();
  }
  lock.unlock();
  // The hook is removed before returning, so a later raise no longer calls into this wait.
  quit.forget(wake);
  return out;
}

std::unique_ptr<bridge> newBridge() {
  auto token = randomToken();
  if (!token) {
    // Nothing on the local service can be protected without the control token. Other
    // threads (the focus monitor) already run, so no exit handlers run behind them.
    logLine("fatal: " + token.error().text);
    std::fprintf(stderr, "fatal: %s\n", token.error().text.c_str());
    std::fflush(stderr);
    std::_Exit(EXIT_FAILURE);
  }
  auto made = std::make_unique<bridge>();
  made->token = std::move(*token);
  made->host = localHost;
  {
    mutexLock lock(made->mu);
    made->state = stoppedState();
  }
  made->windows = true;
  made->newSession = [owner = made.get()] { return newSharingSession(owner->peerFactory); };
  return made;
}

pcProfile bridge::currentProfile() {
  mutexLock lock(profileMu);
  return profile;
}

status bridge::start(const std::string& serverText, const std::string& keyText, const std::string& mode) {
  const std::string mirror = currentSettings().mirrorOrigin;
  std::string server = trimSpace(serverText);
  // An empty or all-space server falls back to the mirror origin from the settings.
  if (server.empty()) server = mirror;
  auto target = validServer(server);
  if (!target) return std::unexpected(target.error());
  std::string base = server;
  // Only one trailing slash is dropped before comparing with the mirror origin and with the stored
  // profile's server.
  if (base.ends_with('/')) base.pop_back();
  const bool publicMode = base == mirror;

  std::string key = keyText;
  if (key.empty() && !publicMode) {
    pcProfile stored = currentProfile();
    // On a private server, an empty key is taken from the stored profile only when it is ready,
    // valid and saved for the same server.
    if (stored.Ready && stored.valid() && stored.Server == base) key = stored.ServerKey;
  }
  // On the mirror an empty key passes, but a key that is given must still be 32 to 200 characters;
  // a 31-character key is refused.
  bool keyOk = (key.empty() && publicMode) || (key.size() >= 32 && key.size() <= 200);
  if (!keyOk) return fail(keyRefused);
  if (mode != "auto" && mode != "direct") return fail(modeRefused);
  if (!windows) return fail(platformRefused);

  // Every check above runs before operation is taken, so a refusal changes nothing.
  mutexLock held(operation);
  {
    mutexLock lock(deployMu);
    // A running website setup refuses the start before the current session is touched.
    if (deployRunning) return fail(setupRunning);
  }
  stopCurrent();

  sessionPtr next = newSession();
  next->bridge = this;
  next->ctx = context::withCancel(context::background());
  next->done = std::make_shared<signal>();
  next->target = *target;
  next->key = key;
  next->allowRelay = mode == "auto";
  next->capture = provider ? provider() : nullptr;
  next->settings = streamSettings{};
  {
    mutexLock lock(mu);
    // The session is installed before its task starts, so the new session's first updates already
    // match and are applied.
    session = next;
    state = {{"active", true}, {"state", std::string("connecting")}, {"route", std::string("negotiating")},
             {"server", base}, {"mode", mode}};
  }
  // The task holds the shared pointer, which keeps the session alive for as long as run runs.
  sessionTask = task("session", [next](const contextPtr&) { next->run(); });
  return {};
}

void bridge::stopCurrent() {
  sessionPtr current;
  {
    mutexLock lock(mu);
    current = session;
  }
  if (current) {
    (void)current->send(orderedJson{{"type", "stop"}});
    current->cancel();
    current->closeSocket();
    // Waits for the session's done signal before stopping its task, so its run has finished by
    // then.
    current->done->wait();
  }
  (void)sessionTask.stop();
  mutexLock lock(mu);
  // Clearing under mu means any late update from the old session finds no match and is dropped.
  session.reset();
  state = stoppedState();
}

void bridge::stop() {
  mutexLock held(operation);
  stopCurrent();
}

void bridge::update(const internetSession* from, const stateMap& changes) {
  mutexLock lock(mu);
  // Updates from a null session, or from one that has been replaced, are ignored.
  if (!from || session.get() != from) return;
  for (const auto& [key, value] : changes) state[key] = value;
}

bool bridge::askApproval(const contextPtr& ctx, const std::string& label) {
  // Without an approval seam, every request is refused.
  if (!approve) return false;
  return approve(ctx, label);
}

orderedJson stateToJSON(const stateMap& state) {
  orderedJson out = orderedJson::object();
  for (const auto& [key, value] : state) {
    // Each variant value is written under its own key, whichever type it holds.
    std::visit([&](const auto& v) { out[key] = v; }, value);
  }
  return out;
}

orderedJson bridge::snapshot() {
  mutexLock lock(mu);
  orderedJson out = orderedJson::object();
  out["app"] = "Corvane";
  out["version"] = corvaneVersion;
  out["sharing"] = stateToJSON(state);
  return out;
}

}  // namespace oxae
