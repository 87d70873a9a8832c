// The caller's object that every tool body, approval predicate and instructions
// callable of a run receives (the engine's shared state). The runtime never
// looks inside it, never copies it and never writes it into a run state.
#pragma once

#include <stdexcept>
#include <typeinfo>

namespace selvarin::agents {

class RunContext {
 public:
  RunContext() = default;

  // Refers to `value`, which must outlive every run given this context.
  template <class T>
  static RunContext of(T& value) {
    RunContext c;
    c.ptr_ = &value;
    c.type_ = &typeid(T);
    return c;
  }

  bool empty() const { return ptr_ == nullptr; }

  // The object when it is a T, else nullptr.
  template <class T>
  T* get_if() const {
    return type_ != nullptr && *type_ == typeid(T) ? static_cast<T*>(ptr_) : nullptr;
  }
  // The object; throws std::logic_error when it is not a T.
  template <class T>
  T& get() const {
    if (T* p = get_if<T>()) return *p;
    throw std::logic_error("the run context does not hold the requested type");
  }

 private:
  void* ptr_ = nullptr;
  const std::type_info* type_ = nullptr;
};

}  // namespace selvarin::agents
