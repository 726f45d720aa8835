#include "shell/tray.h"

#include <gio/gio.h>
#include <gtk/gtk.h>
#include <libayatana-appindicator/app-indicator.h>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <optional>

#include "base/log.h"
#include "shell/linux/zenity.h"

namespace oxae {
namespace {

// Tray icons on Linux are StatusNotifierItems: without a session bus and a watcher
// on it, no icon can be shown anywhere.
std::optional<std::string> missingTrayHost() {
  if (!hasDisplay()) return "no display";
  const char* address = std::getenv("DBUS_SESSION_BUS_ADDRESS");
  const char* runtime = std::getenv("XDG_RUNTIME_DIR");
  bool busFile = runtime && *runtime && std::filesystem::exists(std::filesystem::path(runtime) / "bus");
  // Without an address GLib would try to launch a bus of its own.
  if (!(address && *address) && !busFile) return "no session bus";
  GError* failure = nullptr;
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &failure);
  if (!bus) {
    std::string why = std::string("session bus unreachable: ") + (failure ? failure->message : "unknown");
    if (failure) g_error_free(failure);
    return why;
  }
  GVariant* reply = g_dbus_connection_call_sync(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                                "org.freedesktop.DBus", "NameHasOwner",
                                                g_variant_new("(s)", "org.kde.StatusNotifierWatcher"),
                                                G_VARIANT_TYPE("(b)"), G_DBUS_CALL_FLAGS_NONE, 2000, nullptr, &failure);
  g_object_unref(bus);
  if (!reply) {
    if (failure) g_error_free(failure);
    return "status-notifier host unknown";
  }
  gboolean owned = FALSE;
  g_variant_get(reply, "(b)", &owned);
  g_variant_unref(reply);
  if (!owned) return "no status-notifier host";
  return std::nullopt;
}

struct trayState {
  std::shared_ptr<trayMenu> menu;
  AppIndicator* indicator = nullptr;
};

struct itemChoice {
  trayState* state;
  unsigned id;
};

void rebuildMenu(trayState* state);

void chosen(GtkMenuItem*, gpointer data) {
  auto* choice = static_cast<itemChoice*>(data);
  auto menu = choice->state->menu;
  unsigned id = choice->id;
  if (id == trayAbout) {
    // The About dialog is a process of its own here; the tray keeps answering.
    menu->aboutInTask();
    return;
  }
  menu->choose(id);
  if (id == trayEnglish || id == trayIndonesian) rebuildMenu(choice->state);
}

GtkWidget* buildMenu(trayState* state) {
  GtkWidget* menu = gtk_menu_new();
  for (const auto& item : state->menu->items()) {
    GtkWidget* widget;
    if (item.separator) {
      widget = gtk_separator_menu_item_new();
    } else if (item.id == trayEnglish || item.id == trayIndonesian) {
      widget = gtk_check_menu_item_new_with_label(item.label.c_str());
      gtk_check_menu_item_set_active(GTK_CHECK_MENU_ITEM(widget), item.checked);
    } else {
      widget = gtk_menu_item_new_with_label(item.label.c_str());
    }
    if (!item.separator) {
      g_signal_connect_data(widget, "activate", G_CALLBACK(chosen), new itemChoice{state, item.id},
                            [](gpointer data, GClosure*) { delete static_cast<itemChoice*>(data); },
                            GConnectFlags(0));
    }
    gtk_menu_shell_append(GTK_MENU_SHELL(menu), widget);
  }
  gtk_widget_show_all(menu);
  return menu;
}

void rebuildMenu(trayState* state) {
  // The new menu shows the language just chosen; the indicator drops the old one.
  app_indicator_set_menu(state->indicator, GTK_MENU(buildMenu(state)));
}

gboolean endLoop(gpointer) {
  gtk_main_quit();
  return G_SOURCE_REMOVE;
}

}  // namespace

void runTray(const trayCallbacks& callbacks, signal& quit) {
  auto menu = std::make_shared<trayMenu>(callbacks);
  if (auto why = missingTrayHost()) {
    logLine("tray: " + *why + "; the bridge keeps running without a tray icon");
    quit.wait();
    return;
  }
  if (!gtk_init_check(nullptr, nullptr)) {
    logLine("tray: the display cannot be opened; the bridge keeps running without a tray icon");
    quit.wait();
    return;
  }
  trayState state{menu, app_indicator_new("oxae-bridge", "network-transmit-receive",
                                          APP_INDICATOR_CATEGORY_APPLICATION_STATUS)};
  app_indicator_set_title(state.indicator, "Oxae-bridge");
  app_indicator_set_status(state.indicator, APP_INDICATOR_STATUS_ACTIVE);
  rebuildMenu(&state);

  auto hook = quit.onRaise([] { g_idle_add(endLoop, nullptr); });
  gtk_main();
  if (hook) quit.forget(hook);
  app_indicator_set_status(state.indicator, APP_INDICATOR_STATUS_PASSIVE);
  g_object_unref(state.indicator);
}

}  // namespace oxae
