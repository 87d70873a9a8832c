// The caller's object that every tool body, approval predicate and instructions
// callable of a run receives (the engine's shared state), and optionally a scope
// of the run's own beside it. The runtime never looks inside either, never
// copies them and never writes them into a run state.
#pragma once

#include <memory>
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

  // The same object with `scope` beside it: what belongs to this one run rather
  // than to the shared object, such as what the run has consulted so far. The
  // calls of the run and the nested runs of its agent tools see the same scope;
  // a resumed run sees the one its resume is given.
  template <class T>
  RunContext with_scope(std::shared_ptr<T> scope) const {
    RunContext c = *this;
    c.scope_type_ = scope ? &typeid(T) : nullptr;
    c.scope_ = std::move(scope);
    return c;
  }
  // The scope when it is a T, else null.
  template <class T>
  std::shared_ptr<T> scope() const {
    if (scope_type_ == nullptr || *scope_type_ != typeid(T)) return nullptr;
    return std::static_pointer_cast<T>(scope_);
  }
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
  std::shared_ptr<void> scope_;
  const std::type_info* scope_type_ = nullptr;
  std::string conversation_;
};

}  // namespace selvarin::agents
