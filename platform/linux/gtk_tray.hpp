#pragma once
// The tray seam on a Linux desktop: a GTK 3 status icon with a menu. Every call from any
// thread is queued to the GTK thread (the one that calls run()) in order.
#include <memory>

#include "platform/tray.hpp"

namespace cv::platform {

// Initialises GTK on the calling thread, which must then call run(); fails without a display.
Result<std::unique_ptr<TrayUi>> makeGtkTray(const std::string& appName);

}  // namespace cv::platform
