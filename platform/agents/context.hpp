// The caller's object that every tool body, approval predicate and instructions
// callable of a run receives (the engine's shared state). The runtime never
// looks inside it, never copies the object and never writes it into a run state.
#pragma once

#include <stdexcept>
#include <string>
#include <typeinfo>
#include <utility>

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

  // The same object, as seen by the body of the function call `call_id`: a body
  // that must tie what it does to the call (an order to its approval) asks
  // `call_id()`; empty outside a call's body.
  RunContext for_call(std::string call_id) const {
    RunContext c = *this;
    c.call_id_ = std::move(call_id);
    return c;
  }
  const std::string& call_id() const { return call_id_; }

  // The same object, for a run that belongs to the conversation `id` (the
  // session id of its store): a body that records where a call came from, to
  // tell that conversation later what became of it, asks `conversation()`;
  // empty when the run was given none.
  RunContext in_conversation(std::string id) const {
    RunContext c = *this;
    c.conversation_ = std::move(id);
    return c;
  }
  const std::string& conversation() const { return conversation_; }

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
  std::string call_id_;
  std::string conversation_;
};

}  // namespace selvarin::agents
