/*
 * Puts the tray icon on the session bus as a StatusNotifierItem with a dbusmenu menu, which the
 * desktop's panel reads and draws. TrayIcon::create builds a DbusTrayIcon and waits while its own
 * thread connects, exports both objects, takes a bus name and registers with the watcher; the
 * thread then runs a GLib loop that answers calls. set_menu and set_tooltip store new data under
 * mutex_ and send a signal, after which the panel asks for the data. Clicks come back as entry
 * numbers, are turned into the program's ids and passed to the handlers on the icon's thread.
 */
#include "desktop/tray_icon.hpp"

#include <unistd.h>

#include <atomic>
#include <cmath>
#include <future>
#include <map>
#include <mutex>
#include <thread>

#include <fmt/format.h>

#include "base/log.hpp"

#ifdef QUELT_HAVE_GIO
#include <gio/gio.h>

#include "desktop/session_bus.hpp"
#endif

namespace quelt::desktop {

// In a dbusmenu label a single "_" marks the access key and a double one shows an underscore, so
// "my_plan" is sent as "my__plan".
std::string dbusmenu_label(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (const char c : text) {
    if (c == '_') out += '_';
    out += c;
  }
  return out;
}

#ifndef QUELT_HAVE_GIO

std::expected<std::unique_ptr<TrayIcon>, std::string> TrayIcon::create(TrayIconOptions, TrayIconHandlers) {
  return std::unexpected("this build has no D-Bus support");
}

#else

namespace {

constexpr const char* kWatcherName = "org.kde.StatusNotifierWatcher";
constexpr const char* kWatcherPath = "/StatusNotifierWatcher";
constexpr const char* kItemPath = "/StatusNotifierItem";
constexpr const char* kMenuPath = "/MenuBar";
constexpr const char* kItemInterface = "org.kde.StatusNotifierItem";
constexpr const char* kMenuInterface = "com.canonical.dbusmenu";
// Applies to each blocking call. Start-up makes three of them after the connection is open: the
// watcher check, the name request and the registration.
constexpr int kTrayCallTimeoutMs = 5000;

// The contract for both objects: GDBus checks incoming calls against these signatures before
// on_method sees them. A changed signature here must be matched by the g_variant formats in
// on_method and on_get_property.
constexpr const char* kIntrospection = R"xml(
<node>
  <interface name="org.kde.StatusNotifierItem">
    <property name="Category" type="s" access="read"/>
    <property name="Id" type="s" access="read"/>
    <property name="Title" type="s" access="read"/>
    <property name="Status" type="s" access="read"/>
    <property name="WindowId" type="i" access="read"/>
    <property name="IconName" type="s" access="read"/>
    <property name="IconPixmap" type="a(iiay)" access="read"/>
    <property name="IconThemePath" type="s" access="read"/>
    <property name="OverlayIconName" type="s" access="read"/>
    <property name="AttentionIconName" type="s" access="read"/>
    <property name="ToolTip" type="(sa(iiay)ss)" access="read"/>
    <property name="ItemIsMenu" type="b" access="read"/>
    <property name="Menu" type="o" access="read"/>
    <method name="ContextMenu"><arg name="x" type="i" direction="in"/><arg name="y" type="i" direction="in"/></method>
    <method name="Activate"><arg name="x" type="i" direction="in"/><arg name="y" type="i" direction="in"/></method>
    <method name="SecondaryActivate"><arg name="x" type="i" direction="in"/><arg name="y" type="i" direction="in"/></method>
    <method name="Scroll"><arg name="delta" type="i" direction="in"/><arg name="orientation" type="s" direction="in"/></method>
    <signal name="NewTitle"/>
    <signal name="NewIcon"/>
    <signal name="NewAttentionIcon"/>
    <signal name="NewOverlayIcon"/>
    <signal name="NewToolTip"/>
    <signal name="NewStatus"><arg name="status" type="s"/></signal>
  </interface>
  <interface name="com.canonical.dbusmenu">
    <property name="Version" type="u" access="read"/>
    <property name="TextDirection" type="s" access="read"/>
    <property name="Status" type="s" access="read"/>
    <property name="IconThemePath" type="as" access="read"/>
    <method name="GetLayout">
      <arg name="parentId" type="i" direction="in"/>
      <arg name="recursionDepth" type="i" direction="in"/>
      <arg name="propertyNames" type="as" direction="in"/>
      <arg name="revision" type="u" direction="out"/>
      <arg name="layout" type="(ia{sv}av)" direction="out"/>
    </method>
    <method name="GetGroupProperties">
      <arg name="ids" type="ai" direction="in"/>
      <arg name="propertyNames" type="as" direction="in"/>
      <arg name="properties" type="a(ia{sv})" direction="out"/>
    </method>
    <method name="GetProperty">
      <arg name="id" type="i" direction="in"/>
      <arg name="name" type="s" direction="in"/>
      <arg name="value" type="v" direction="out"/>
    </method>
    <method name="Event">
      <arg name="id" type="i" direction="in"/>
      <arg name="eventId" type="s" direction="in"/>
      <arg name="data" type="v" direction="in"/>
      <arg name="timestamp" type="u" direction="in"/>
    </method>
    <method name="EventGroup">
      <arg name="events" type="a(isvu)" direction="in"/>
      <arg name="idErrors" type="ai" direction="out"/>
    </method>
    <method name="AboutToShow">
      <arg name="id" type="i" direction="in"/>
      <arg name="needUpdate" type="b" direction="out"/>
    </method>
    <method name="AboutToShowGroup">
      <arg name="ids" type="ai" direction="in"/>
      <arg name="updatesNeeded" type="ai" direction="out"/>
      <arg name="idErrors" type="ai" direction="out"/>
    </method>
    <signal name="ItemsPropertiesUpdated">
      <arg name="updatedProps" type="a(ia{sv})"/>
      <arg name="removedProps" type="a(ias)"/>
    </signal>
    <signal name="LayoutUpdated">
      <arg name="revision" type="u"/>
      <arg name="parent" type="i"/>
    </signal>
    <signal name="ItemActivationRequested">
      <arg name="id" type="i"/>
      <arg name="timestamp" type="u"/>
    </signal>
  </interface>
</node>)xml";

// Lets a temporary ErrorPtr free the error at the end of the statement that formats its text.
// unique_ptr does not call it for null.
struct ErrorFree {
  void operator()(GError* e) const { g_error_free(e); }
};
using ErrorPtr = std::unique_ptr<GError, ErrorFree>;

// Only reads the error; freeing it is left to the ErrorPtr at the call.
std::string tray_error_text(GError* error) { return error && error->message ? error->message : "unknown error"; }

// GVariant strings must be UTF-8; anything else would abort the process.
GVariant* text_variant(std::string_view text) {
  // The result is a floating reference, which the builder or tuple it is put into takes over.
  gchar* valid = g_utf8_make_valid(text.data(), static_cast<gssize>(text.size()));
  GVariant* v = g_variant_new_string(valid);
  g_free(valid);
  return v;
}

// The product icon, drawn here: a blue disc with a white ring and tail (a "Q"), 32 x 32 pixels,
// ARGB32 in network byte order as the StatusNotifierItem pixmap wants it.
GVariant* icon_pixmap() {
  constexpr int kSize = 32;
  std::vector<guchar> argb(kSize * kSize * 4);
  for (int y = 0; y < kSize; ++y) {
    for (int x = 0; x < kSize; ++x) {
      // 15.5 is the middle of the pixel range 0 to 31, so the shape is centred between the two
      // middle pixels.
      const double dx = x - 15.5;
      const double dy = y - 15.5;
      const double r2 = dx * dx + dy * dy;
      // Pixels outside the disc keep alpha 0 and stay transparent: the corner (0, 0) has r2 =
      // 480.5, above the limit of 240.25.
      guchar a = 0, r = 0, g = 0, b = 0;
      if (r2 <= 15.5 * 15.5) {
        a = 255, r = 0x1e, g = 0x5a, b = 0xa8;
        // The ring lies between radius 5.5 and 9: pixel (23, 15) has dx 7.5 and dy -0.5, so r2 =
        // 56.5 falls between 30.25 and 81 and is white.
        const bool ring = r2 >= 5.5 * 5.5 && r2 <= 9.0 * 9.0;
        // A diagonal band to the lower right, since y grows downwards. Pixel (24, 24) with dx = dy
        // = 8.5 is outside the ring (r2 = 144.5) but in the tail.
        const bool tail = dx >= 3 && dy >= 3 && dx <= 11 && dy <= 11 && std::abs(dx - dy) <= 2.0;
        if (ring || tail) r = g = b = 255;
      }
      // Four bytes per pixel, row by row: x = 1, y = 2 starts at (2 * 32 + 1) * 4 = 260. Writing
      // single bytes gives the same order on any host.
      guchar* p = &argb[static_cast<std::size_t>((y * kSize + x) * 4)];
      p[0] = a, p[1] = r, p[2] = g, p[3] = b;
    }
  }
  GVariantBuilder pixmaps;
  g_variant_builder_init(&pixmaps, G_VARIANT_TYPE("a(iiay)"));
  // Copies the bytes, so the vector may end with this function. The property is a list of sizes;
  // this one has a single size.
  GVariant* bytes = g_variant_new_fixed_array(G_VARIANT_TYPE_BYTE, argb.data(), argb.size(), 1);
  g_variant_builder_add(&pixmaps, "(ii@ay)", kSize, kSize, bytes);
  return g_variant_builder_end(&pixmaps);
}

// A menu as dbusmenu numbers it: 0 is the root, every entry gets the next number.
struct NumberedEntry {
  // Points into menu_, so it is valid only until menu_ changes; the numbering must be redone under
  // the same lock.
  const TrayMenuEntry* entry = nullptr;  // null for the root
  std::vector<int> children;
};

// Two sides use this object. The caller's threads enter through the public methods, and the icon's
// thread runs connect(), the D-Bus callbacks and tear_down(). mutex_ covers the menu, its
// numbering, the revision and the tooltip; it is not recursive, so handlers are called without it.
class DbusTrayIcon final : public TrayIcon {
 public:
  // menu_ and tooltip_ are copied from options_, not from the parameter, which has been moved from
  // by then. This relies on options_ being declared before them.
  DbusTrayIcon(TrayIconOptions options, TrayIconHandlers handlers)
      : options_(std::move(options)), handlers_(std::move(handlers)), menu_(options_.menu), tooltip_(options_.tooltip) {
    number_menu();
  }

  ~DbusTrayIcon() override {
    // loop_ is null when start() failed, and then there is nothing left to tear down. Otherwise
    // the work is queued for the icon's thread, where tear_down also ends the loop so that the
    // join can return.
    if (loop_) {
      g_main_context_invoke(
          context_, [](gpointer self) -> gboolean {
            static_cast<DbusTrayIcon*>(self)->tear_down();
            return G_SOURCE_REMOVE;
          },
          this);
    }
    // The thread uses loop_ and context_ until it ends, so they are released after the join. The
    // icon must not be destroyed from one of its own handlers, because a thread cannot join
    // itself.
    if (thread_.joinable()) thread_.join();
    if (loop_) g_main_loop_unref(loop_);
    if (context_) g_main_context_unref(context_);
  }

  // Starts the thread and waits until the item is registered or has failed.
  std::expected<void, std::string> start() {
    // A context of its own keeps the tray working without a GLib loop elsewhere in the program.
    context_ = g_main_context_new();
    loop_ = g_main_loop_new(context_, FALSE);
    std::promise<std::expected<void, std::string>> ready;
    auto started = ready.get_future();
    thread_ = std::thread([this, &ready] {
      // Must come before connect(): GDBus delivers object calls and signals to the context that is
      // the thread's default at the time of registering.
      g_main_context_push_thread_default(context_);
      auto result = connect();
      const bool ok = result.has_value();
      // A failed start cleans up on this thread before the result is handed over, so start() finds
      // no connection left open.
      if (!ok) tear_down();
      ready.set_value(std::move(result));
      // The result is handed over first, as the loop returns only when the icon ends. Calls that
      // arrive before it runs wait in the context.
      if (ok) g_main_loop_run(loop_);
      g_main_context_pop_thread_default(context_);
    });
    auto result = started.get();
    if (!result) {
      // The thread ends by itself after a failure. Setting loop_ to null tells the destructor not
      // to queue work on a context that no thread runs any more; the context itself is released
      // there.
      thread_.join();
      g_main_loop_unref(loop_);
      loop_ = nullptr;
    }
    return result;
  }

  void set_menu(std::vector<TrayMenuEntry> menu) override {
    guint revision = 0;
    {
      // The entries, their numbers and the revision change under one lock, so a GetLayout call
      // sees either the old menu or the new one, never a mix.
      std::scoped_lock lock(mutex_);
      menu_ = std::move(menu);
      number_menu();
      revision = ++revision_;
    }
    if (connection_) {
      // Parent 0 announces that the whole tree changed. The signal carries only the revision; the
      // panel fetches the entries with GetLayout.
      g_dbus_connection_emit_signal(connection_, nullptr, kMenuPath, kMenuInterface, "LayoutUpdated",
                                    g_variant_new("(ui)", revision, 0), nullptr);
    }
  }

  void set_tooltip(std::string text) override {
    {
      std::scoped_lock lock(mutex_);
      // An unchanged text sends no signal, which spares the panel a needless read.
      if (tooltip_ == text) return;
      tooltip_ = std::move(text);
    }
    if (connection_) {
      // NewToolTip has no arguments: the panel reads the ToolTip property afterwards, so the text
      // must be stored before this.
      g_dbus_connection_emit_signal(connection_, nullptr, kItemPath, kItemInterface, "NewToolTip", nullptr, nullptr);
    }
  }

  // Needs no lock: the name is set in connect(), before start() returns, and stays the same
  // afterwards.
  std::string bus_name() const override { return bus_name_; }

 private:
  // On the icon's thread: the private connection, the two objects, the name and the registration.
  std::expected<void, std::string> connect() {
    // Each step returns at its first failure and leaves the undoing to tear_down, which start()
    // calls. The objects are exported before the item is registered, so that they exist once the
    // panel learns of it.
    GError* raw = nullptr;
    auto bus = open_session_bus();
    if (!bus) return std::unexpected(fmt::format("no session bus: {}", bus.error()));
    connection_ = *bus;
    // With exit-on-close set, GIO would end the whole process when the bus goes away.
    g_dbus_connection_set_exit_on_close(connection_, FALSE);

    if (!watcher_present()) {
      return std::unexpected("no notification area: the session bus has no StatusNotifierWatcher");
    }
    // The interface descriptions looked up below belong to this node, so it is kept until
    // tear_down.
    node_ = g_dbus_node_info_new_for_xml(kIntrospection, &raw);
    if (!node_) return std::unexpected(fmt::format("bad interface description: {}", tray_error_text(ErrorPtr(raw).get())));

    // One table serves both objects; the callbacks tell them apart by interface name. The setter
    // is null because the properties are read-only.
    static const GDBusInterfaceVTable vtable = {&DbusTrayIcon::on_method, &DbusTrayIcon::on_get_property, nullptr, {}};
    item_registration_ = g_dbus_connection_register_object(
        connection_, kItemPath, g_dbus_node_info_lookup_interface(node_, kItemInterface), &vtable, this, nullptr, &raw);
    if (!item_registration_) return std::unexpected(fmt::format("cannot export the item: {}", tray_error_text(ErrorPtr(raw).get())));
    menu_registration_ = g_dbus_connection_register_object(
        connection_, kMenuPath, g_dbus_node_info_lookup_interface(node_, kMenuInterface), &vtable, this, nullptr, &raw);
    if (!menu_registration_) return std::unexpected(fmt::format("cannot export the menu: {}", tray_error_text(ErrorPtr(raw).get())));

    // Shared by the icons of this process, so each gets a name of its own: with process id 4242
    // the first is "org.kde.StatusNotifierItem-4242-1" and the second ends in "-2".
    static std::atomic<int> serial{0};
    bus_name_ = fmt::format("org.kde.StatusNotifierItem-{}-{}", ::getpid(), ++serial);
    GVariant* owned = g_dbus_connection_call_sync(connection_, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                                  "org.freedesktop.DBus", "RequestName",
                                                  g_variant_new("(su)", bus_name_.c_str(), 4u /* do not queue */),
                                                  G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE, kTrayCallTimeoutMs, nullptr, &raw);
    if (!owned) return std::unexpected(fmt::format("cannot own {}: {}", bus_name_, tray_error_text(ErrorPtr(raw).get())));
    // The call can succeed without granting the name, for instance when another connection holds
    // it, so the reply code is checked as well.
    guint32 reply = 0;
    g_variant_get(owned, "(u)", &reply);
    g_variant_unref(owned);
    if (reply != 1 /* primary owner */) return std::unexpected(fmt::format("cannot own {}", bus_name_));

    if (auto registered = register_with_watcher(); !registered) return registered;
    // A watcher that starts again (the panel restarted) must learn of the item again.
    watch_subscription_ = g_dbus_connection_signal_subscribe(
        connection_, "org.freedesktop.DBus", "org.freedesktop.DBus", "NameOwnerChanged", "/org/freedesktop/DBus",
        kWatcherName, G_DBUS_SIGNAL_FLAGS_NONE, &DbusTrayIcon::on_watcher_changed, this, nullptr);
    return {};
  }

  // Asks the bus and not the watcher itself. A failed call counts as no watcher.
  bool watcher_present() {
    GVariant* answer = g_dbus_connection_call_sync(connection_, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                                   "org.freedesktop.DBus", "NameHasOwner", g_variant_new("(s)", kWatcherName),
                                                   G_VARIANT_TYPE("(b)"), G_DBUS_CALL_FLAGS_NONE, kTrayCallTimeoutMs, nullptr, nullptr);
    if (!answer) return false;
    // The "b" format writes a gboolean, which is as wide as an int; a C++ bool would be too small.
    gboolean has = FALSE;
    g_variant_get(answer, "(b)", &has);
    g_variant_unref(answer);
    return has;
  }

  // Used at start and again when the watcher returns. Only the bus name is passed, so the panel
  // looks for the item under the usual path, kItemPath. The reply has no content of interest, so
  // no type is demanded.
  std::expected<void, std::string> register_with_watcher() {
    GError* raw = nullptr;
    GVariant* answer = g_dbus_connection_call_sync(connection_, kWatcherName, kWatcherPath, kWatcherName,
                                                   "RegisterStatusNotifierItem", g_variant_new("(s)", bus_name_.c_str()),
                                                   nullptr, G_DBUS_CALL_FLAGS_NONE, kTrayCallTimeoutMs, nullptr, &raw);
    if (!answer) {
      return std::unexpected(fmt::format("the StatusNotifierWatcher refused the item: {}", tray_error_text(ErrorPtr(raw).get())));
    }
    g_variant_unref(answer);
    return {};
  }

  static void on_watcher_changed(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*,
                                 GVariant* parameters, gpointer self_ptr) {
    auto* self = static_cast<DbusTrayIcon*>(self_ptr);
    const gchar* name = nullptr;
    const gchar* old_owner = nullptr;
    const gchar* new_owner = nullptr;
    g_variant_get(parameters, "(&s&s&s)", &name, &old_owner, &new_owner);
    // The signal also comes when the watcher goes away, with an empty new owner; then there is
    // nobody to register with. The name needs no check, since the subscription filters on it.
    if (new_owner && *new_owner) {
      if (auto registered = self->register_with_watcher(); !registered) {
        log::get(log::targets::kTray)->warn("Could not show the tray icon again: {}", registered.error());
      }
    }
  }

  // Undoes connect() from any point it reached: an id of 0 or a null pointer means that step was
  // never done. Runs on the icon's thread.
  void tear_down() {
    if (connection_) {
      if (watch_subscription_) g_dbus_connection_signal_unsubscribe(connection_, watch_subscription_);
      if (item_registration_) g_dbus_connection_unregister_object(connection_, item_registration_);
      if (menu_registration_) g_dbus_connection_unregister_object(connection_, menu_registration_);
      // Sends what is still queued, such as the answer to the click that ended the program, before
      // the connection closes. Closing also gives up the bus name.
      g_dbus_connection_flush_sync(connection_, nullptr, nullptr);
      g_dbus_connection_close_sync(connection_, nullptr, nullptr);
      g_object_unref(connection_);
      connection_ = nullptr;
    }
    watch_subscription_ = item_registration_ = menu_registration_ = 0;
    if (node_) g_dbus_node_info_unref(node_);
    node_ = nullptr;
    if (loop_) g_main_loop_quit(loop_);
  }

  // Numbers the entries of `menu_` depth first; the caller holds the lock (or is the constructor).
  void number_menu() {
    // The number is the index in numbered_. For Open, Sync with A and B, a separator and Quit, the
    // numbers are 1, 2, 3, 4, 5 and 6; the root's children are 1, 2, 5, 6 and those of Sync are 3,
    // 4.
    numbered_.clear();
    numbered_.push_back({});
    const std::function<int(const TrayMenuEntry&)> add = [&](const TrayMenuEntry& entry) {
      const int number = static_cast<int>(numbered_.size());
      // Added before its children, so a parent has a lower number than they do.
      numbered_.push_back({&entry, {}});
      std::vector<int> children;
      for (const auto& child : entry.children) children.push_back(add(child));
      // Looked up again by index, because adding the children may have moved the vector's storage.
      numbered_[static_cast<std::size_t>(number)].children = std::move(children);
      return number;
    };
    std::vector<int> top;
    for (const auto& entry : menu_) top.push_back(add(entry));
    numbered_[0].children = std::move(top);
  }

  static bool wanted(GVariant* names, const char* name) {
    // An empty list asks for every property; GetProperty passes null to the same effect.
    if (!names || g_variant_n_children(names) == 0) return true;
    const gchar** list = g_variant_get_strv(names, nullptr);
    bool found = false;
    for (const gchar** n = list; n && *n; ++n) found = found || g_strcmp0(*n, name) == 0;
    // The array is ours but the strings in it belong to the variant, so only the array is freed.
    g_free(list);
    return found;
  }

  // The properties of one numbered entry; the caller holds the lock.
  GVariant* properties(int number, GVariant* names) const {
    // Expects a number that valid_number accepts, and returns a floating value for the caller to
    // take over.
    GVariantBuilder props;
    g_variant_builder_init(&props, G_VARIANT_TYPE("a{sv}"));
    const auto& node = numbered_[static_cast<std::size_t>(number)];
    // The root has no entry behind it and only says that it has children.
    if (node.entry == nullptr) {
      if (wanted(names, "children-display")) g_variant_builder_add(&props, "{sv}", "children-display", g_variant_new_string("submenu"));
      return g_variant_builder_end(&props);
    }
    const auto& entry = *node.entry;
    // A separator needs no more than its type. Ordinary entries send no type, because the dbusmenu
    // default is a standard item.
    if (entry.kind == TrayMenuEntry::Kind::Separator) {
      if (wanted(names, "type")) g_variant_builder_add(&props, "{sv}", "type", g_variant_new_string("separator"));
      return g_variant_builder_end(&props);
    }
    if (wanted(names, "label")) g_variant_builder_add(&props, "{sv}", "label", text_variant(dbusmenu_label(entry.label)));
    if (wanted(names, "enabled")) g_variant_builder_add(&props, "{sv}", "enabled", g_variant_new_boolean(entry.enabled));
    if (wanted(names, "visible")) g_variant_builder_add(&props, "{sv}", "visible", g_variant_new_boolean(TRUE));
    if (entry.kind == TrayMenuEntry::Kind::Submenu && wanted(names, "children-display")) {
      g_variant_builder_add(&props, "{sv}", "children-display", g_variant_new_string("submenu"));
    }
    return g_variant_builder_end(&props);
  }

  // The layout below `number` to `depth` levels (-1: all); the caller holds the lock.
  GVariant* layout(int number, int depth, GVariant* names) const {
    GVariantBuilder children;
    g_variant_builder_init(&children, G_VARIANT_TYPE("av"));
    if (depth != 0) {
      for (const int child : numbered_[static_cast<std::size_t>(number)].children) {
        // With depth 1 at the root, the top entries are listed with depth 0, so a submenu appears
        // without its children. A negative depth is passed on as -1 and never reaches 0.
        g_variant_builder_add(&children, "v", layout(child, depth < 0 ? -1 : depth - 1, names));
      }
    }
    return g_variant_new("(i@a{sv}@av)", number, properties(number, names), g_variant_builder_end(&children));
  }

  // Numbers come from the panel and may belong to an earlier, longer menu, so they are checked
  // before use as an index. The caller holds the lock.
  bool valid_number(int number) const { return number >= 0 && static_cast<std::size_t>(number) < numbered_.size(); }

  // The program's id of a clickable entry, or "" for the root, a separator or an unknown number.
  std::string clicked_id(int number) {
    std::scoped_lock lock(mutex_);
    // Leaving out 0 also guarantees that entry is not null below, as only the root has none.
    if (number <= 0 || !valid_number(number)) return {};
    const auto* entry = numbered_[static_cast<std::size_t>(number)].entry;
    // Returns a copy of the id, which stays valid if the menu is replaced after the lock ends.
    // Disabled entries and submenus give "".
    return entry->kind == TrayMenuEntry::Kind::Item && entry->enabled ? entry->id : std::string();
  }

  // The program's id of the entry an event clicked ("" for any other event), read from the menu
  // as it is when the event arrives: a menu replaced after it (the answer goes out first) gives
  // its numbers to other entries.
  std::string clicked_by(int number, const gchar* event_id) {
    return g_strcmp0(event_id, "clicked") == 0 ? clicked_id(number) : std::string();
  }

  void run_click(const std::string& id) {
    // Called without mutex_, because the handler may replace the menu, and set_menu takes that
    // lock.
    if (!id.empty() && handlers_.on_menu_item) handlers_.on_menu_item(id);
  }

  // Runs on the icon's thread, so a slow handler delays the other calls. Each branch must answer
  // the invocation exactly once, with a value or an error; answering also releases it.
  static void on_method(GDBusConnection*, const gchar*, const gchar*, const gchar* interface, const gchar* method,
                        GVariant* parameters, GDBusMethodInvocation* invocation, gpointer self_ptr) {
    auto* self = static_cast<DbusTrayIcon*>(self_ptr);
    if (g_strcmp0(interface, kItemInterface) == 0) {
      if (g_strcmp0(method, "Activate") == 0 && self->handlers_.on_activate) self->handlers_.on_activate();
      // The menu opens on the secondary button by itself; the other methods change nothing.
      g_dbus_method_invocation_return_value(invocation, nullptr);
      return;
    }
    if (g_strcmp0(method, "GetLayout") == 0) {
      gint32 parent = 0, depth = -1;
      GVariant* names = nullptr;
      // "@as" hands out a reference of our own, released once the layout is built.
      g_variant_get(parameters, "(ii@as)", &parent, &depth, &names);
      GVariant* answer = nullptr;
      {
        std::scoped_lock lock(self->mutex_);
        if (self->valid_number(parent)) {
          // The revision and the layout are read under one lock, so the panel can match this
          // answer to a LayoutUpdated signal.
          answer = g_variant_new("(u@(ia{sv}av))", self->revision_, self->layout(parent, depth, names));
        }
      }
      g_variant_unref(names);
      if (answer) {
        g_dbus_method_invocation_return_value(invocation, answer);
      } else {
        g_dbus_method_invocation_return_error(invocation, G_DBUS_ERROR, G_DBUS_ERROR_INVALID_ARGS, "unknown menu item %d", parent);
      }
    } else if (g_strcmp0(method, "GetGroupProperties") == 0) {
      GVariant* ids = nullptr;
      GVariant* names = nullptr;
      g_variant_get(parameters, "(@ai@as)", &ids, &names);
      GVariantBuilder out;
      g_variant_builder_init(&out, G_VARIANT_TYPE("a(ia{sv})"));
      {
        std::scoped_lock lock(self->mutex_);
        gsize count = 0;
        // The list points into ids, which must therefore outlive the loop.
        const auto* list = static_cast<const gint32*>(g_variant_get_fixed_array(ids, &count, sizeof(gint32)));
        for (gsize i = 0; i < count; ++i) {
          // Unknown numbers are left out of the answer; they do not fail the whole call.
          if (self->valid_number(list[i])) g_variant_builder_add(&out, "(i@a{sv})", list[i], self->properties(list[i], names));
        }
      }
      g_variant_unref(ids);
      g_variant_unref(names);
      g_dbus_method_invocation_return_value(invocation, g_variant_new("(@a(ia{sv}))", g_variant_builder_end(&out)));
    } else if (g_strcmp0(method, "GetProperty") == 0) {
      gint32 id = 0;
      const gchar* name = nullptr;
      g_variant_get(parameters, "(i&s)", &id, &name);
      GVariant* value = nullptr;
      {
        std::scoped_lock lock(self->mutex_);
        if (self->valid_number(id)) {
          // Takes ownership of the floating dictionary so that the unref below frees it. The value
          // looked up has a reference of its own and outlives it.
          GVariant* props = g_variant_ref_sink(self->properties(id, nullptr));
          value = g_variant_lookup_value(props, name, nullptr);
          g_variant_unref(props);
        }
      }
      if (value) {
        g_dbus_method_invocation_return_value(invocation, g_variant_new("(v)", value));
        g_variant_unref(value);
      } else {
        g_dbus_method_invocation_return_error(invocation, G_DBUS_ERROR, G_DBUS_ERROR_INVALID_ARGS, "no property %s", name);
      }
    } else if (g_strcmp0(method, "Event") == 0) {
      gint32 id = 0;
      const gchar* event_id = nullptr;
      GVariant* data = nullptr;
      guint32 timestamp = 0;
      g_variant_get(parameters, "(i&svu)", &id, &event_id, &data, &timestamp);
      const std::string clicked = self->clicked_by(id, event_id);
      g_variant_unref(data);
      // Answer first: a click may end the program.
      g_dbus_method_invocation_return_value(invocation, nullptr);
      self->run_click(clicked);
    } else if (g_strcmp0(method, "EventGroup") == 0) {
      GVariantIter* events = nullptr;
      g_variant_get(parameters, "(a(isvu))", &events);
      std::vector<std::string> clicks;
      gint32 id = 0;
      const gchar* event_id = nullptr;
      GVariant* data = nullptr;
      guint32 timestamp = 0;
      // The clicks are turned into ids before the first one runs, since a handler may replace the
      // menu and its numbers. g_variant_iter_loop releases data on each round, so there is no
      // unref here.
      while (g_variant_iter_loop(events, "(i&svu)", &id, &event_id, &data, &timestamp)) {
        clicks.push_back(self->clicked_by(id, event_id));
      }
      g_variant_iter_free(events);
      // The list of bad numbers is sent empty; an unknown number simply runs nothing.
      g_dbus_method_invocation_return_value(invocation, g_variant_new("(@ai)", g_variant_new_fixed_array(G_VARIANT_TYPE_INT32, nullptr, 0, sizeof(gint32))));
      for (const auto& clicked : clicks) self->run_click(clicked);
    } else if (g_strcmp0(method, "AboutToShow") == 0) {
      // No update is needed on opening, because set_menu has already announced each change.
      g_dbus_method_invocation_return_value(invocation, g_variant_new("(b)", FALSE));
    } else if (g_strcmp0(method, "AboutToShowGroup") == 0) {
      GVariant* none = g_variant_new_fixed_array(G_VARIANT_TYPE_INT32, nullptr, 0, sizeof(gint32));
      GVariant* none2 = g_variant_new_fixed_array(G_VARIANT_TYPE_INT32, nullptr, 0, sizeof(gint32));
      g_dbus_method_invocation_return_value(invocation, g_variant_new("(@ai@ai)", none, none2));
    } else {
      g_dbus_method_invocation_return_error(invocation, G_DBUS_ERROR, G_DBUS_ERROR_UNKNOWN_METHOD, "no method %s", method);
    }
  }

  // Returns a new value, or null with the error set, as GDBus requires. options_ is read without
  // the lock because it does not change after construction.
  static GVariant* on_get_property(GDBusConnection*, const gchar*, const gchar*, const gchar* interface,
                                   const gchar* name, GError** error, gpointer self_ptr) {
    auto* self = static_cast<DbusTrayIcon*>(self_ptr);
    const std::string_view n(name);
    if (g_strcmp0(interface, kMenuInterface) == 0) {
      if (n == "Version") return g_variant_new_uint32(3);
      if (n == "TextDirection") return g_variant_new_string("ltr");
      if (n == "Status") return g_variant_new_string("normal");
      if (n == "IconThemePath") return g_variant_new_strv(nullptr, 0);
    } else {
      if (n == "Category") return g_variant_new_string("ApplicationStatus");
      if (n == "Id") return text_variant(self->options_.id);
      if (n == "Title") return text_variant(self->options_.title);
      if (n == "Status") return g_variant_new_string("Active");
      if (n == "WindowId") return g_variant_new_int32(0);
      // Empty names leave the panel with the drawn IconPixmap.
      if (n == "IconName" || n == "IconThemePath" || n == "OverlayIconName" || n == "AttentionIconName") {
        return g_variant_new_string("");
      }
      if (n == "IconPixmap") return icon_pixmap();
      // FALSE tells the panel that a primary click should call Activate instead of opening the
      // menu.
      if (n == "ItemIsMenu") return g_variant_new_boolean(FALSE);
      if (n == "Menu") return g_variant_new_object_path(kMenuPath);
      if (n == "ToolTip") {
        std::string tooltip;
        {
          // Held only for the copy; the caller of set_tooltip may be on another thread.
          std::scoped_lock lock(self->mutex_);
          tooltip = self->tooltip_;
        }
        GVariantBuilder empty;
        g_variant_builder_init(&empty, G_VARIANT_TYPE("a(iiay)"));
        // The four parts are icon name, icon pixmaps, title and description; the text goes in the
        // title.
        return g_variant_new("(s@a(iiay)@s@s)", "", g_variant_builder_end(&empty), text_variant(tooltip),
                             g_variant_new_string(""));
      }
    }
    g_set_error(error, G_DBUS_ERROR, G_DBUS_ERROR_UNKNOWN_PROPERTY, "no property %s", name);
    return nullptr;
  }

  TrayIconOptions options_;
  TrayIconHandlers handlers_;
  mutable std::mutex mutex_;
  std::vector<TrayMenuEntry> menu_;
  std::vector<NumberedEntry> numbered_;
  // The first set_menu announces revision 2, so the panel can tell it from the initial menu.
  guint revision_ = 1;
  std::string tooltip_;
  std::string bus_name_;

  GMainContext* context_ = nullptr;
  GMainLoop* loop_ = nullptr;
  std::thread thread_;
  GDBusConnection* connection_ = nullptr;
  GDBusNodeInfo* node_ = nullptr;
  // 0 is never a valid registration or subscription id, so it stands for "not made".
  guint item_registration_ = 0;
  guint menu_registration_ = 0;
  guint watch_subscription_ = 0;
};

}  // namespace

std::expected<std::unique_ptr<TrayIcon>, std::string> TrayIcon::create(TrayIconOptions options,
                                                                     TrayIconHandlers handlers) {
  auto icon = std::make_unique<DbusTrayIcon>(std::move(options), std::move(handlers));
  // After a failed start the thread has already been joined, so destroying the icon here only
  // releases the context.
  if (auto started = icon->start(); !started) return std::unexpected(started.error());
  return icon;
}

#endif

}  // namespace quelt::desktop
