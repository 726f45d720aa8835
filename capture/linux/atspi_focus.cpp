// The accessibility bus is spoken directly through GDBus rather than through libatspi:
// libatspi keeps process-wide state, runs on GLib's global default main context (which
// the tray's GTK loop owns on the main thread) and ends the process on a later call once
// its set-up has failed. Here every connection is private to the monitor's thread and its
// own main context, and a missing bus is an ordinary error.

#include "capture/linux/atspi_focus.h"

#include <atspi/atspi-constants.h>
#include <gio/gio.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/log.h"
#include "base/task.h"
#include "base/thread_safety.h"
#include "capture/focus.h"

namespace oxae {
namespace {

constexpr const char* focusedEvent = "object:state-changed:focused";
constexpr const char* activateEvent = "window:activate";
constexpr const char* registryName = "org.a11y.atspi.Registry";
constexpr const char* desktopPath = "/org/a11y/atspi/accessible/root";
constexpr const char* accessibleInterface = "org.a11y.atspi.Accessible";
constexpr const char* noSessionBus = "no session bus";
// Reaching the bus may start its launcher and the registry first.
constexpr int startTimeoutMs = 10'000;
// One question to an application; a hung one must not keep the state from being fresh.
constexpr int callTimeoutMs = 800;
// Looking for the focused element in the active windows: at most this long, this many
// elements and this deep, so a huge or hung application cannot hold the monitor up.
constexpr auto searchLimit = std::chrono::milliseconds(1000);
constexpr std::size_t searchElements = 2000;
constexpr std::size_t searchDepth = 64;
// Applications and windows looked at on the desktop.
constexpr std::size_t searchApplications = 64;
constexpr std::size_t searchWindows = 64;

bool hasState(std::uint64_t states, AtspiStateType state) { return ((states >> state) & 1) != 0; }

struct unrefObject {
  void operator()(gpointer object) const { g_object_unref(object); }
};
template <typename T>
using gobjectPtr = std::unique_ptr<T, unrefObject>;

struct unrefVariant {
  void operator()(GVariant* value) const { g_variant_unref(value); }
};
using variantPtr = std::unique_ptr<GVariant, unrefVariant>;

std::string takeMessage(GError* failure) {
  std::string text = failure ? failure->message : "unknown failure";
  if (failure) g_error_free(failure);
  return text;
}

gobjectPtr<GDBusConnection> connectBus(const std::string& address, GCancellable* cancel, std::string& why) {
  GError* failure = nullptr;
  auto flags = static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                                 G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION);
  gobjectPtr<GDBusConnection> bus(
      g_dbus_connection_new_for_address_sync(address.c_str(), flags, nullptr, cancel, &failure));
  if (!bus) why = takeMessage(failure);
  return bus;
}

void closeBus(gobjectPtr<GDBusConnection>& bus) {
  if (!bus) return;
  g_dbus_connection_close(bus.get(), nullptr, nullptr, nullptr);
  bus.reset();
}

// Where the accessibility bus is: the address toolkits are told directly, or the one the
// session bus hands out (asking for it starts the bus launcher when needed).
result<std::string> accessibilityBusAddress(GCancellable* cancel) {
  const char* direct = std::getenv("AT_SPI_BUS_ADDRESS");
  if (direct && *direct) return std::string(direct);
  const char* session = std::getenv("DBUS_SESSION_BUS_ADDRESS");
  const char* runtime = std::getenv("XDG_RUNTIME_DIR");
  std::string address;
  if (session && *session) {
    address = session;
  } else if (runtime && *runtime && std::filesystem::exists(std::filesystem::path(runtime) / "bus")) {
    char* escaped = g_dbus_address_escape_value((std::filesystem::path(runtime) / "bus").c_str());
    address = std::string("unix:path=") + escaped;
    g_free(escaped);
  } else {
    // Without an address GLib would try to launch a session bus of its own.
    return fail(noSessionBus);
  }
  std::string why;
  auto bus = connectBus(address, cancel, why);
  if (!bus) return fail("session bus unreachable: " + why);
  GError* failure = nullptr;
  variantPtr reply(g_dbus_connection_call_sync(bus.get(), "org.a11y.Bus", "/org/a11y/bus", "org.a11y.Bus",
                                               "GetAddress", nullptr, G_VARIANT_TYPE("(s)"), G_DBUS_CALL_FLAGS_NONE,
                                               startTimeoutMs, cancel, &failure));
  closeBus(bus);
  if (!reply) return fail(takeMessage(failure));
  const char* found = nullptr;
  g_variant_get(reply.get(), "(&s)", &found);
  if (!found || !*found) return fail("the session bus gave an empty address");
  return std::string(found);
}

// The monitor thread's own main context, made its thread default so that GDBus delivers
// signals there, and a cancellable that ends blocking calls when the task is stopped.
class threadLoop {
 public:
  explicit threadLoop(const contextPtr& ctx)
      : ctx_(ctx), wake_(std::make_shared<handles>(g_main_context_new(), g_cancellable_new())) {
    g_main_context_push_thread_default(wake_->main);
    hook_ = ctx_->onCancel([wake = wake_] {
      g_cancellable_cancel(wake->cancel);
      g_main_context_wakeup(wake->main);
    });
  }
  ~threadLoop() {
    ctx_->forget(hook_);
    // Queued deliveries hold references until they are dispatched.
    while (g_main_context_iteration(wake_->main, FALSE)) {
    }
    g_main_context_pop_thread_default(wake_->main);
  }
  threadLoop(const threadLoop&) = delete;
  threadLoop& operator=(const threadLoop&) = delete;

  GMainContext* main() const { return wake_->main; }
  GCancellable* cancel() const { return wake_->cancel; }

 private:
  struct handles {
    handles(GMainContext* m, GCancellable* c) : main(m), cancel(c) {}
    ~handles() {
      g_object_unref(cancel);
      g_main_context_unref(main);
    }
    handles(const handles&) = delete;
    handles& operator=(const handles&) = delete;
    GMainContext* main;
    GCancellable* cancel;
  };
  contextPtr ctx_;
  std::shared_ptr<handles> wake_;
  signal::callbackId hook_ = 0;
};

// One connection to the accessibility bus and the element that has the focus on it.
// Everything runs on the monitor's thread.
class focusFollower {
 public:
  focusFollower(gobjectPtr<GDBusConnection> bus, GCancellable* cancel) : bus_(std::move(bus)), cancel_(cancel) {}
  ~focusFollower() {
    for (guint id : {focusSubscription_, activateSubscription_, registrySubscription_})
      if (id) g_dbus_connection_signal_unsubscribe(bus_.get(), id);
    closeBus(bus_);
  }
  focusFollower(const focusFollower&) = delete;
  focusFollower& operator=(const focusFollower&) = delete;

  // Subscribes to focus changes and window activations, asks the registry to have
  // applications send them, and then looks for the element that has the focus already:
  // events tell only of changes from now on.
  status start() {
    focusSubscription_ = g_dbus_connection_signal_subscribe(
        bus_.get(), nullptr, "org.a11y.atspi.Event.Object", "StateChanged", nullptr, "focused",
        G_DBUS_SIGNAL_FLAGS_NONE, &focusFollower::stateChanged, this, nullptr);
    activateSubscription_ = g_dbus_connection_signal_subscribe(
        bus_.get(), nullptr, "org.a11y.atspi.Event.Window", "Activate", nullptr, nullptr, G_DBUS_SIGNAL_FLAGS_NONE,
        &focusFollower::windowActivated, this, nullptr);
    // A registry that starts again has forgotten who listens.
    registrySubscription_ = g_dbus_connection_signal_subscribe(
        bus_.get(), "org.freedesktop.DBus", "org.freedesktop.DBus", "NameOwnerChanged", "/org/freedesktop/DBus",
        registryName, G_DBUS_SIGNAL_FLAGS_NONE, &focusFollower::registryChanged, this, nullptr);
    if (auto registered = registerListeners(startTimeoutMs); !registered) return registered;
    lookOnDesktop();
    return {};
  }

  bool lost() const { return g_dbus_connection_is_closed(bus_.get()); }

  // Checks again that the element still has the focus and what it accepts, and
  // publishes the verdict.
  void refresh() {
    if (focused_) {
      auto states = stateOf(focused_->sender, focused_->path);
      if (!states) {
        focused_.reset();
      } else {
        focused_->facts.states = *states;
        if (!hasState(*states, ATSPI_STATE_FOCUSED)) focused_.reset();
      }
    }
    publish();
  }

 private:
  struct element {
    std::string sender;
    std::string path;
    accessibleFacts facts;
  };

  status registerListeners(int timeoutMs) {
    for (const char* event : {focusedEvent, activateEvent}) {
      GError* failure = nullptr;
      variantPtr reply(g_dbus_connection_call_sync(
          bus_.get(), registryName, "/org/a11y/atspi/registry", "org.a11y.atspi.Registry", "RegisterEvent",
          g_variant_new("(s@ass)", event, g_variant_new_strv(nullptr, 0), ""), nullptr, G_DBUS_CALL_FLAGS_NONE,
          timeoutMs, cancel_, &failure));
      if (!reply) return fail("the accessibility registry refused: " + takeMessage(failure));
    }
    return {};
  }

  variantPtr ask(const std::string& sender, const std::string& path, const char* method, const char* type,
                 int timeoutMs = callTimeoutMs) {
    variantPtr reply(g_dbus_connection_call_sync(bus_.get(), sender.c_str(), path.c_str(), accessibleInterface,
                                                 method, nullptr, G_VARIANT_TYPE(type),
                                                 G_DBUS_CALL_FLAGS_NO_AUTO_START, timeoutMs, cancel_, nullptr));
    return reply;
  }

  struct reference {
    std::string sender;
    std::string path;
  };

  // The accessibles below one, as (bus name, object path) pairs.
  std::vector<reference> childrenOf(const reference& of, int timeoutMs) {
    std::vector<reference> found;
    auto reply = ask(of.sender, of.path, "GetChildren", "(a(so))", timeoutMs);
    if (!reply) return found;
    GVariantIter* children = nullptr;
    g_variant_get(reply.get(), "(a(so))", &children);
    const char *sender = nullptr, *path = nullptr;
    while (g_variant_iter_next(children, "(&s&o)", &sender, &path)) found.push_back({sender, path});
    g_variant_iter_free(children);
    return found;
  }

  // Milliseconds left until the deadline, at most one call's limit; 0 once it passed.
  static int callBudget(std::chrono::steady_clock::time_point deadline) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    return static_cast<int>(std::clamp<std::int64_t>(left.count(), 0, callTimeoutMs));
  }

  // The focused element in a window's tree, searched depth first through what is shown,
  // within the search limits.
  std::optional<reference> focusedIn(const reference& window, std::chrono::steady_clock::time_point deadline) {
    std::vector<std::pair<reference, std::size_t>> pending{{window, 0}};
    std::size_t seen = 0;
    while (!pending.empty() && seen < searchElements) {
      auto [at, depth] = std::move(pending.back());
      pending.pop_back();
      ++seen;
      int budget = callBudget(deadline);
      if (budget == 0) return std::nullopt;
      auto reply = ask(at.sender, at.path, "GetState", "(au)", budget);
      if (!reply) continue;
      std::uint64_t states = statesIn(reply.get());
      if (hasState(states, ATSPI_STATE_FOCUSED)) return at;
      // Hidden parts hold no focus; a container that manages its descendants (a big
      // table, a list) makes them up on demand and may hold thousands.
      if (depth > 0 && !hasState(states, ATSPI_STATE_SHOWING)) continue;
      if (hasState(states, ATSPI_STATE_MANAGES_DESCENDANTS) || depth + 1 >= searchDepth) continue;
      budget = callBudget(deadline);
      if (budget == 0) return std::nullopt;
      auto children = childrenOf(at, budget);
      // Reversed, so the first child is looked at first.
      for (auto child = children.rbegin(); child != children.rend(); ++child) pending.push_back({*child, depth + 1});
    }
    return std::nullopt;
  }

  // Takes the focus from what an element is now; none when it has not got it.
  void adopt(const std::optional<reference>& found) {
    focused_.reset();
    if (!found) return;
    if (auto facts = factsOf(found->sender, found->path); facts && hasState(facts->states, ATSPI_STATE_FOCUSED))
      focused_ = element{found->sender, found->path, *facts};
  }

  // The focus in whichever windows of the desktop are active.
  void lookOnDesktop() {
    const auto deadline = std::chrono::steady_clock::now() + searchLimit;
    std::optional<reference> found;
    auto applications = childrenOf({registryName, desktopPath}, callTimeoutMs);
    if (applications.size() > searchApplications) applications.resize(searchApplications);
    for (const auto& application : applications) {
      int budget = callBudget(deadline);
      if (found || budget == 0) break;
      auto windows = childrenOf(application, budget);
      if (windows.size() > searchWindows) windows.resize(searchWindows);
      for (const auto& window : windows) {
        budget = callBudget(deadline);
        if (budget == 0) break;
        auto state = ask(window.sender, window.path, "GetState", "(au)", budget);
        if (!state || !hasState(statesIn(state.get()), ATSPI_STATE_ACTIVE)) continue;
        found = focusedIn(window, deadline);
        if (found) break;
      }
    }
    adopt(found);
    publish();
  }

  // A window became active: its focused element (if any) has the focus now.
  void activated(const char* sender, const char* path) {
    adopt(focusedIn({sender, path}, std::chrono::steady_clock::now() + searchLimit));
    publish();
  }

  static std::uint64_t statesIn(GVariant* reply) {
    variantPtr words(g_variant_get_child_value(reply, 0));
    std::uint64_t states = 0;
    gsize count = g_variant_n_children(words.get());
    for (gsize i = 0; i < count && i < 2; ++i) {
      variantPtr word(g_variant_get_child_value(words.get(), i));
      states |= std::uint64_t{g_variant_get_uint32(word.get())} << (32 * i);
    }
    return states;
  }

  std::optional<std::uint64_t> stateOf(const std::string& sender, const std::string& path) {
    auto reply = ask(sender, path, "GetState", "(au)");
    if (!reply) return std::nullopt;
    return statesIn(reply.get());
  }

  std::optional<accessibleFacts> factsOf(const std::string& sender, const std::string& path) {
    accessibleFacts facts;
    auto role = ask(sender, path, "GetRole", "(u)");
    if (!role) return std::nullopt;
    g_variant_get(role.get(), "(u)", &facts.role);
    if (auto interfaces = ask(sender, path, "GetInterfaces", "(as)")) {
      GVariantIter* names = nullptr;
      g_variant_get(interfaces.get(), "(as)", &names);
      const char* name = nullptr;
      while (g_variant_iter_next(names, "&s", &name))
        if (std::string_view(name) == "org.a11y.atspi.EditableText") facts.editableText = true;
      g_variant_iter_free(names);
    }
    auto states = stateOf(sender, path);
    if (!states) return std::nullopt;
    facts.states = *states;
    return facts;
  }

  void publish() { publishFocus(unixNanos(), focused_ ? judgeAccessible(focused_->facts) : focusState{}); }

  void focusChanged(const char* sender, const char* path, GVariant* parameters) {
    if (!g_variant_is_of_type(parameters, G_VARIANT_TYPE_TUPLE) || g_variant_n_children(parameters) < 3) return;
    variantPtr detail1(g_variant_get_child_value(parameters, 1));
    if (!g_variant_is_of_type(detail1.get(), G_VARIANT_TYPE_INT32)) return;
    bool gained = g_variant_get_int32(detail1.get()) == 1;
    bool current = focused_ && focused_->sender == sender && focused_->path == path;
    if (!gained) {
      if (current) {
        focused_.reset();
        publish();
      }
      return;
    }
    // Toolkits announce one focus change more than once.
    if (current) return;
    focused_.reset();
    if (auto facts = factsOf(sender, path)) focused_ = element{sender, path, *facts};
    publish();
  }

  static void stateChanged(GDBusConnection*, const gchar* sender, const gchar* path, const gchar*, const gchar*,
                           GVariant* parameters, gpointer self) {
    if (sender && path) static_cast<focusFollower*>(self)->focusChanged(sender, path, parameters);
  }

  static void windowActivated(GDBusConnection*, const gchar* sender, const gchar* path, const gchar*, const gchar*,
                              GVariant*, gpointer self) {
    if (sender && path) static_cast<focusFollower*>(self)->activated(sender, path);
  }

  static void registryChanged(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*,
                              GVariant* parameters, gpointer self) {
    const char *name = nullptr, *before = nullptr, *after = nullptr;
    if (!g_variant_is_of_type(parameters, G_VARIANT_TYPE("(sss)"))) return;
    g_variant_get(parameters, "(&s&s&s)", &name, &before, &after);
    if (*after) (void)static_cast<focusFollower*>(self)->registerListeners(callTimeoutMs);
  }

  gobjectPtr<GDBusConnection> bus_;
  GCancellable* cancel_;
  guint focusSubscription_ = 0;
  guint activateSubscription_ = 0;
  guint registrySubscription_ = 0;
  std::optional<element> focused_;
};

gboolean refreshNow(gpointer follower) {
  static_cast<focusFollower*>(follower)->refresh();
  return G_SOURCE_CONTINUE;
}

// Follows the focus until the task is stopped or the bus goes away.
void follow(const contextPtr& ctx, const threadLoop& loop, focusFollower& follower, const atspiFocusTiming& timing) {
  GSource* timer = g_timeout_source_new(static_cast<guint>(timing.republish.count()));
  g_source_set_callback(timer, refreshNow, &follower, nullptr);
  g_source_attach(timer, loop.main());
  follower.refresh();
  while (!ctx->done() && !follower.lost()) g_main_context_iteration(loop.main(), TRUE);
  g_source_destroy(timer);
  g_source_unref(timer);
}

void monitor(const contextPtr& ctx, atspiFocusTiming timing) {
  threadLoop loop(ctx);
  bool complained = false;  // one line for a bus that cannot be reached, however long that lasts
  while (!ctx->done()) {
    auto address = accessibilityBusAddress(loop.cancel());
    std::string why;
    if (address) {
      if (auto bus = connectBus(*address, loop.cancel(), why)) {
        focusFollower follower(std::move(bus), loop.cancel());
        auto started = follower.start();
        if (started) {
          if (complained) logLine("focus: the accessibility bus is reachable again");
          complained = false;
          follow(ctx, loop, follower, timing);
          if (ctx->done()) break;
          publishFocus(unixNanos(), {});
          logLine("focus: the accessibility bus went away; the viewer's keyboard stays down until it is back");
          complained = true;
        } else {
          why = started.error().text;
        }
      }
    } else {
      why = address.error().text;
    }
    if (ctx->done()) break;
    if (!why.empty()) publishFocus(unixNanos(), {});
    if (!why.empty() && !complained) {
      logLine("focus: no accessibility bus (" + why + "); the viewer's keyboard does not follow text fields");
      complained = true;
    }
    // Nothing in this process can make a session bus appear.
    if (!address && address.error().text == noSessionBus) break;
    if (ctx->waitFor(timing.retry)) break;
  }
}

mutex monitorMu;
task monitorTask GUARDED_BY(monitorMu);

}  // namespace

focusState judgeAccessible(const accessibleFacts& element) {
  bool textField = element.editableText || element.role == ATSPI_ROLE_TEXT || element.role == ATSPI_ROLE_ENTRY ||
                   element.role == ATSPI_ROLE_PASSWORD_TEXT;
  bool editable = textField && hasState(element.states, ATSPI_STATE_FOCUSED) &&
                  hasState(element.states, ATSPI_STATE_EDITABLE) &&
                  !hasState(element.states, ATSPI_STATE_READ_ONLY) && !hasState(element.states, ATSPI_STATE_DEFUNCT);
  return {editable, editable && element.role == ATSPI_ROLE_PASSWORD_TEXT};
}

void startAtspiFocus(atspiFocusTiming timing) {
  mutexLock lock(monitorMu);
  if (!monitorTask.running())
    monitorTask = task("focus-monitor", [timing](const contextPtr& ctx) { monitor(ctx, timing); });
}

bool stopAtspiFocus() {
  mutexLock lock(monitorMu);
  return monitorTask.stop();
}

}  // namespace oxae
