// Managed state: one object per type, registered before the app runs and
// fetched by hooks and commands. Fetching a type never registered is fatal.
#pragma once

#include <cstdio>
#include <cstdlib>
#include <map>
#include <memory>
#include <typeindex>

namespace selvarin::desktop {

class StateStore {
 public:
  template <class T>
  void manage(std::shared_ptr<T> value) {
    entries_[std::type_index(typeid(T))] = std::move(value);
  }

  template <class T>
  T& get() const {
    auto it = entries_.find(std::type_index(typeid(T)));
    if (it == entries_.end()) {
      std::fprintf(stderr, "state not managed: %s\n", typeid(T).name());
      std::abort();
    }
    return *static_cast<T*>(it->second.get());
  }

 private:
  std::map<std::type_index, std::shared_ptr<void>> entries_;
};

}  // namespace selvarin::desktop
