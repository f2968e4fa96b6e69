#pragma once
// Thread bodies (tasks, clock timers) run through here: an exception that escapes a thread
// ends the whole process, so it is caught, logged with the body's tag, and the body ends.
#include <functional>
#include <string_view>

namespace cv {

// Runs `body`; false when it threw (the exception text is logged as "[tag] ...").
bool runGuarded(std::string_view tag, const std::function<void()>& body) noexcept;

}  // namespace cv
