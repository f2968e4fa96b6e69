#pragma once
// The notification-area icon and its menu, as the tray agent uses them: an icon (ICO bytes
// holding one PNG), a tooltip, menu items with title, tooltip, enabled, checked and visible
// flags, one click event per item, and quit. Every call may come from any thread; an
// implementation passes them to its toolkit's own thread.
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <string>

#include "base/context.hpp"

namespace cv::platform {

using MenuItemId = int;

struct MenuItemSpec {
  std::string title;
  std::string tooltip;
  bool enabled = true;
  bool visible = true;
  bool checkable = false;
  bool checked = false;
};

class TrayUi {
 public:
  virtual ~TrayUi() = default;
  virtual void setIcon(const std::string& icoBytes) = 0;
  virtual void setTooltip(const std::string& text) = 0;
  // Items appear in the order they are added.
  virtual MenuItemId addItem(const MenuItemSpec& spec) = 0;
  virtual void addSeparator() = 0;
  virtual void setTitle(MenuItemId item, const std::string& title) = 0;
  virtual void setItemTooltip(MenuItemId item, const std::string& tooltip) = 0;
  virtual void setEnabled(MenuItemId item, bool enabled) = 0;
  virtual void setChecked(MenuItemId item, bool checked) = 0;
  virtual void setVisible(MenuItemId item, bool visible) = 0;
  // The next clicked item; none when `ctx` ends first.
  virtual std::optional<MenuItemId> nextClick(const Context& ctx) = 0;
  // Runs the toolkit until quit(): `onReady` once the icon exists, `onExit` when it quits.
  virtual void run(const std::function<void()>& onReady, const std::function<void()>& onExit) = 0;
  virtual void quit() = 0;
};

// Clicks from the toolkit's thread, waiting for the click loop.
class ClickQueue {
 public:
  void push(MenuItemId item) {
    {
      std::lock_guard lock(mu_);
      clicks_.push_back(item);
    }
    cv_.notify_all();
  }
  std::optional<MenuItemId> pop(const Context& ctx) {
    auto hook = ctx.onCancel([this] {
      std::lock_guard lock(mu_);
      cv_.notify_all();
    });
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return !clicks_.empty() || ctx.done(); });
    if (clicks_.empty()) return std::nullopt;
    MenuItemId item = clicks_.front();
    clicks_.pop_front();
    return item;
  }

 private:
  std::mutex mu_;  // guards clicks_
  std::condition_variable cv_;
  std::deque<MenuItemId> clicks_;
};

}  // namespace cv::platform
