/*
 * Shows a status icon with a popup menu and keeps the work on its widgets on one thread. The
 * setters copy their arguments into a closure, and post() hands it to GLib's idle queue, which
 * gtk_main() works through inside run(). Closures queued before run() wait until the icon and menu
 * exist. Clicks travel the other way: the signal handler pushes the item's id into a queue that
 * nextClick() reads.
 */
#include "platform/linux/gtk_tray.hpp"

// GtkStatusIcon is deprecated in GTK 3 yet is what XEmbed tray hosts show.
#define GDK_DISABLE_DEPRECATION_WARNINGS
#include <gtk/gtk.h>

#include <map>
#include <mutex>

namespace cv::platform {

namespace {

// The ICO the tray draws holds one PNG after a 22-byte header.
constexpr size_t kIcoHeader = 22;

// Returns a reference that the caller must release, or null when the data is too short or does not
// decode.
GdkPixbuf* pixbufFromIco(const std::string& ico) {
  if (ico.size() <= kIcoHeader) return nullptr;
  GdkPixbufLoader* loader = gdk_pixbuf_loader_new_with_type("png", nullptr);
  if (!loader) return nullptr;
  const auto* png = reinterpret_cast<const guchar*>(ico.data() + kIcoHeader);
  GdkPixbuf* pixbuf = nullptr;
  // Closing tells the loader that no more data follows, so an incomplete image is noticed here;
  // the pixbuf is fetched only after both steps succeed.
  if (gdk_pixbuf_loader_write(loader, png, ico.size() - kIcoHeader, nullptr) && gdk_pixbuf_loader_close(loader, nullptr)) {
    pixbuf = gdk_pixbuf_loader_get_pixbuf(loader);
    // The loader owns the pixbuf, so without a reference of our own it would go away with the
    // loader below.
    if (pixbuf) g_object_ref(pixbuf);
  }
  g_object_unref(loader);
  return pixbuf;
}

class GtkTray final : public TrayUi {
 public:
  explicit GtkTray(std::string appName) : appName_(std::move(appName)) {}

  void setIcon(const std::string& ico) override {
    // ico is copied because the caller's string may be gone by the time the closure runs.
    post([this, ico] {
      if (GdkPixbuf* p = pixbufFromIco(ico)) {
        gtk_status_icon_set_from_pixbuf(icon_, p);
        // The status icon holds its own reference by now.
        g_object_unref(p);
      }
    });
  }
  void setTooltip(const std::string& text) override {
    post([this, text] { gtk_status_icon_set_tooltip_text(icon_, text.c_str()); });
  }
  MenuItemId addItem(const MenuItemSpec& spec) override {
    // The id is handed out before the widget exists. A later setTitle() on it still works, since
    // its closure is queued behind the creation.
    MenuItemId id = nextId();
    post([this, id, spec] { createItem(id, spec); });
    return id;
  }
  void addSeparator() override {
    post([this] {
      GtkWidget* sep = gtk_separator_menu_item_new();
      gtk_widget_show(sep);
      gtk_menu_shell_append(GTK_MENU_SHELL(menu_), sep);
    });
  }
  void setTitle(MenuItemId item, const std::string& title) override {
    onItem(item, [title](GtkWidget* w) { gtk_menu_item_set_label(GTK_MENU_ITEM(w), title.c_str()); });
  }
  void setItemTooltip(MenuItemId item, const std::string& tooltip) override {
    onItem(item, [tooltip](GtkWidget* w) { gtk_widget_set_tooltip_text(w, tooltip.c_str()); });
  }
  void setEnabled(MenuItemId item, bool enabled) override {
    onItem(item, [enabled](GtkWidget* w) { gtk_widget_set_sensitive(w, enabled); });
  }
  void setVisible(MenuItemId item, bool visible) override {
    onItem(item, [visible](GtkWidget* w) { gtk_widget_set_visible(w, visible); });
  }
  void setChecked(MenuItemId item, bool checked) override {
    onItem(item, [this, checked](GtkWidget* w) {
      // Items made without checkable have no check mark, so the call does nothing for them.
      if (!GTK_IS_CHECK_MENU_ITEM(w)) return;
      // Set by the app, not a click: no click event for it.
      settingCheck_ = true;
      // GTK emits "activate" from inside this call when the state changes, so the flag must be set
      // before it and cleared only after.
      gtk_check_menu_item_set_active(GTK_CHECK_MENU_ITEM(w), checked);
      settingCheck_ = false;
    });
  }
  std::optional<MenuItemId> nextClick(const Context& ctx) override { return clicks_.pop(ctx); }

  void run(const std::function<void()>& onReady, const std::function<void()>& onExit) override {
    // The icon and the menu must be made before gtk_main(), because closures already waiting use
    // both pointers.
    icon_ = gtk_status_icon_new();
    gtk_status_icon_set_title(icon_, appName_.c_str());
    gtk_status_icon_set_name(icon_, appName_.c_str());
    menu_ = gtk_menu_new();
    // The plus turns the lambda into a plain function pointer, which G_CALLBACK can cast.
    auto popup = +[](GtkStatusIcon*, gpointer menu) {
      gtk_menu_popup_at_pointer(GTK_MENU(menu), nullptr);
    };
    // "popup-menu" passes a button and a time as well, so it needs a handler with a different
    // signature.
    auto popupRight = +[](GtkStatusIcon*, guint, guint, gpointer menu) {
      gtk_menu_popup_at_pointer(GTK_MENU(menu), nullptr);
    };
    g_signal_connect(icon_, "activate", G_CALLBACK(popup), menu_);
    g_signal_connect(icon_, "popup-menu", G_CALLBACK(popupRight), menu_);
    gtk_status_icon_set_visible(icon_, TRUE);
    // Queued rather than called, so onReady runs inside the main loop, after what was posted
    // before it.
    post([&onReady] { onReady(); });
    gtk_main();
    onExit();
  }

  void quit() override {
    // Goes through the same queue, so calls made earlier still take effect before the loop ends.
    post([] { gtk_main_quit(); });
  }

 private:
  using Call = std::function<void()>;

  // Queued in order to the GTK thread, whichever thread calls.
  void post(Call call) {
    // GLib carries only a plain pointer, so the closure lives on the heap until the destroy
    // callback deletes it.
    auto* heap = new Call(std::move(call));
    g_idle_add_full(
        G_PRIORITY_DEFAULT_IDLE,
        +[](gpointer data) -> gboolean {
          (*static_cast<Call*>(data))();
          // Makes the source run once; otherwise GLib would repeat the closure.
          return G_SOURCE_REMOVE;
        },
        heap, +[](gpointer data) { delete static_cast<Call*>(data); });
  }

  // The lookup happens when the closure runs, not when it is queued; an unknown id is ignored.
  void onItem(MenuItemId item, std::function<void(GtkWidget*)> fn) {
    post([this, item, fn = std::move(fn)] {
      auto it = items_.find(item);
      if (it != items_.end()) fn(it->second);
    });
  }

  // Ids are unique across threads, but two threads adding at once may queue their items in another
  // order than their ids.
  MenuItemId nextId() {
    std::lock_guard lock(mu_);
    return next_++;
  }

  struct ClickTarget {
    GtkTray* tray;
    MenuItemId id;
  };

  void createItem(MenuItemId id, const MenuItemSpec& spec) {
    GtkWidget* w = spec.checkable ? gtk_check_menu_item_new_with_label(spec.title.c_str())
                                  : gtk_menu_item_new_with_label(spec.title.c_str());
    // Set before the handler is connected, so the initial check mark produces no click.
    if (spec.checkable) gtk_check_menu_item_set_active(GTK_CHECK_MENU_ITEM(w), spec.checked);
    if (!spec.tooltip.empty()) gtk_widget_set_tooltip_text(w, spec.tooltip.c_str());
    gtk_widget_set_sensitive(w, spec.enabled);
    gtk_widget_set_visible(w, spec.visible);
    // The ClickTarget belongs to the signal connection, and GLib deletes it when that connection
    // goes away.
    g_signal_connect_data(
        w, "activate", G_CALLBACK(+[](GtkMenuItem*, gpointer data) {
          auto* t = static_cast<ClickTarget*>(data);
          if (!t->tray->settingCheck_) t->tray->clicks_.push(t->id);
        }),
        new ClickTarget{this, id}, +[](gpointer data, GClosure*) { delete static_cast<ClickTarget*>(data); },
        GConnectFlags(0));
    gtk_menu_shell_append(GTK_MENU_SHELL(menu_), w);
    // A borrowed pointer: the menu owns the widget.
    items_[id] = w;
  }

  std::string appName_;
  std::mutex mu_;  // guards next_
  MenuItemId next_ = 0;
  // Touched on the GTK thread only.
  GtkStatusIcon* icon_ = nullptr;
  GtkWidget* menu_ = nullptr;
  std::map<MenuItemId, GtkWidget*> items_;
  bool settingCheck_ = false;
  ClickQueue clicks_;
};

}  // namespace

Result<std::unique_ptr<TrayUi>> makeGtkTray(const std::string& appName) {
  // Unlike gtk_init(), this returns false instead of ending the process when there is no display.
  if (!gtk_init_check(nullptr, nullptr)) return fail("gtk: cannot open the display");
  return std::unique_ptr<TrayUi>(std::make_unique<GtkTray>(appName));
}

}  // namespace cv::platform
