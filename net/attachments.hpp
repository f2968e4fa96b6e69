#pragma once
// Values that wrappers attach to a request for the handlers behind them (the user a bearer
// token belongs to, a key's scope...), one per type: the type is the key, so a handler
// cannot misspell a name or read a value as the wrong type.
#include <any>
#include <map>
#include <typeindex>
#include <utility>

namespace cv::net {

class Attachments {
 public:
  // Sets the value of type T, replacing an earlier one.
  template <class T>
  void attach(T value) {
    slots_.insert_or_assign(std::type_index(typeid(T)), std::any(std::move(value)));
  }
  // The value of type T, or null when none was attached.
  template <class T>
  const T* get() const {
    auto it = slots_.find(std::type_index(typeid(T)));
    return it == slots_.end() ? nullptr : std::any_cast<T>(&it->second);
  }

 private:
  std::map<std::type_index, std::any> slots_;
};

}  // namespace cv::net
