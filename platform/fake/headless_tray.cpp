/*
 * Keeps the tray's icon, tooltip and menu in memory under one mutex, where tests can read them
 * back. An item's id is its index in the list, and entries are never removed, so ids stay valid.
 * Clicks travel through a separate queue from click() to nextClick(), while run() blocks until
 * quit() is called.
 */
#include "platform/fake/headless_tray.hpp"

namespace cv::platform {

void HeadlessTray::setIcon(const std::string& icoBytes) {
  std::lock_guard lock(mu_);
  icon_ = icoBytes;
  ++iconSets_;
}

void HeadlessTray::setTooltip(const std::string& text) {
  std::lock_guard lock(mu_);
  tooltip_ = text;
}

MenuItemId HeadlessTray::addItem(const MenuItemSpec& spec) {
  std::lock_guard lock(mu_);
  items_.push_back({false, spec});
  // Separators occupy an index too: an item added after one item and one separator gets id 2.
  return MenuItemId(items_.size() - 1);
}

void HeadlessTray::addSeparator() {
  std::lock_guard lock(mu_);
  items_.push_back({true, {}});
}

// Expands to a lock and an unfinished assignment that the caller completes with "= value". Ids out
// of range, such as the -1 from find(), are ignored; the sign is tested before the cast to size_t.
#define CV_HEADLESS_SET(field)                              \
  std::lock_guard lock(mu_);                                \
  if (item >= 0 && size_t(item) < items_.size()) items_[size_t(item)].spec.field

void HeadlessTray::setTitle(MenuItemId item, const std::string& title) { CV_HEADLESS_SET(title) = title; }
void HeadlessTray::setItemTooltip(MenuItemId item, const std::string& tooltip) { CV_HEADLESS_SET(tooltip) = tooltip; }
void HeadlessTray::setEnabled(MenuItemId item, bool enabled) { CV_HEADLESS_SET(enabled) = enabled; }
void HeadlessTray::setChecked(MenuItemId item, bool checked) { CV_HEADLESS_SET(checked) = checked; }
void HeadlessTray::setVisible(MenuItemId item, bool visible) { CV_HEADLESS_SET(visible) = visible; }
#undef CV_HEADLESS_SET

std::optional<MenuItemId> HeadlessTray::nextClick(const Context& ctx) { return clicks_.pop(ctx); }

void HeadlessTray::run(const std::function<void()>& onReady, const std::function<void()>& onExit) {
  // Both callbacks run without mu_, so they may call the tray's methods.
  onReady();
  {
    std::unique_lock lock(mu_);
    // Testing the flag means a quit() made before the wait, even inside onReady, is not missed.
    quitCv_.wait(lock, [&] { return quit_.load(); });
  }
  onExit();
}

void HeadlessTray::quit() {
  std::lock_guard lock(mu_);
  // Set under mu_ so that it cannot fall between run()'s test and its sleep, which would lose the
  // wake-up.
  quit_ = true;
  quitCv_.notify_all();
}

MenuItemId HeadlessTray::find(const std::string& title) const {
  std::lock_guard lock(mu_);
  for (size_t i = 0; i < items_.size(); ++i)
    if (!items_[i].separator && items_[i].spec.title == title) return MenuItemId(i);
  return -1;
}

MenuItemSpec HeadlessTray::item(MenuItemId id) const {
  std::lock_guard lock(mu_);
  // Throws std::out_of_range for an unknown id, -1 included; a separator gives a default spec.
  return items_.at(size_t(id)).spec;
}

std::string HeadlessTray::icon() const {
  std::lock_guard lock(mu_);
  return icon_;
}

std::string HeadlessTray::tooltip() const {
  std::lock_guard lock(mu_);
  return tooltip_;
}

int HeadlessTray::iconSets() const {
  std::lock_guard lock(mu_);
  return iconSets_;
}

std::string HeadlessTray::dump() const {
  std::lock_guard lock(mu_);
  std::string out;
  for (const auto& it : items_) {
    if (it.separator) {
      out += "---\n";
      continue;
    }
    if (!it.spec.visible) continue;
    if (it.spec.checkable) out += it.spec.checked ? "[x] " : "[ ] ";
    out += it.spec.title;
    if (!it.spec.enabled) out += " (disabled)";
    out += "\n";
  }
  return out;
}

}  // namespace cv::platform
