#pragma once
// The tray without a toolkit: a thread-safe model of what a toolkit would show, clicks
// injected by the test, and a text dump of the menu for comparisons.
#include <atomic>
#include <vector>

#include "platform/tray.hpp"

namespace cv::platform {

class HeadlessTray final : public TrayUi {
 public:
  struct Item {
    bool separator = false;
    MenuItemSpec spec;
  };

  void setIcon(const std::string& icoBytes) override;
  void setTooltip(const std::string& text) override;
  MenuItemId addItem(const MenuItemSpec& spec) override;
  void addSeparator() override;
  void setTitle(MenuItemId item, const std::string& title) override;
  void setItemTooltip(MenuItemId item, const std::string& tooltip) override;
  void setEnabled(MenuItemId item, bool enabled) override;
  void setChecked(MenuItemId item, bool checked) override;
  void setVisible(MenuItemId item, bool visible) override;
  std::optional<MenuItemId> nextClick(const Context& ctx) override;
  // Calls onReady at once, then waits for quit() and calls onExit.
  void run(const std::function<void()>& onReady, const std::function<void()>& onExit) override;
  void quit() override;

  // A click as the toolkit would report it.
  void click(MenuItemId item) { clicks_.push(item); }
  // The first item with this title (visible or not); -1 when none.
  MenuItemId find(const std::string& title) const;
  MenuItemSpec item(MenuItemId id) const;
  std::string icon() const;
  std::string tooltip() const;
  int iconSets() const;
  bool quitRequested() const { return quit_.load(); }
  // One line per visible item: "[x] title (disabled)", separators as "---".
  std::string dump() const;

 private:
  mutable std::mutex mu_;  // guards the model below
  std::condition_variable quitCv_;
  std::string icon_;
  int iconSets_ = 0;
  std::string tooltip_;
  std::vector<Item> items_;
  std::atomic<bool> quit_{false};
  ClickQueue clicks_;
};

}  // namespace cv::platform
