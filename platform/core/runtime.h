// The hook table: classes of the host process found by name, each with a
// table of replaceable operations (instance-level, and class-level in the
// class's meta table).  Only the host's hookable operations go through it;
// the service's own classes are plain C++.
#pragma once

#include <map>
#include <memory>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <type_traits>

namespace platform {

class Class;

// An operation's implementation, stored type-erased.  Every implementation
// takes the receiver and the operation name first, like
//   R impl(void* self, const char* sel, Args...).
using IMP = void (*)();
using SEL = const char*;

// Objects of host classes start with their class, so a call can find the
// implementation from the receiver.
struct Object {
  explicit Object(Class* cls) : isa(cls) {}
  virtual ~Object() = default;
  Class* isa;
};

class Class {
 public:
  const std::string& name() const { return name_; }
  bool isMeta() const { return meta_ == nullptr; }
  // The class-level table (the class's own class); null for a meta table.
  Class* meta() const { return meta_; }

  IMP lookup(std::string_view sel) const;
  // Sets sel's implementation, replacing any.
  void setMethod(std::string_view sel, IMP imp, std::string types = {});
  // Adds sel unless the class already has it; true when added.
  bool addMethod(std::string_view sel, IMP imp, std::string types = {});
  // Replaces sel's implementation and returns the displaced one (null when
  // there was none, in which case imp is added).
  IMP replaceMethod(std::string_view sel, IMP imp);
  std::string typesOf(std::string_view sel) const;

 private:
  friend Class* registerClass(std::string_view name);
  struct Method {
    IMP imp;
    std::string types;
  };
  Class(std::string name, Class* meta) : name_(std::move(name)), meta_(meta) {}

  std::string name_;
  Class* meta_;
  mutable std::shared_mutex mutex_;
  std::map<std::string, Method, std::less<>> methods_;
};

// Registers a class under name (or returns the one already there).
Class* registerClass(std::string_view name);
// The class registered under name; null when there is none.
Class* lookUpClass(std::string_view name);

// Makes cls answer sel with replacement; the displaced implementation goes
// to *slot (null when cls had none).  Hooking an absent class (null) does
// nothing and leaves *slot as it was.
void MSHookMessageEx(Class* cls, SEL sel, IMP replacement, IMP* slot);

template <class F>
IMP toIMP(F* fn) {
  return reinterpret_cast<IMP>(fn);
}

// Calls sel on an object of a host class.  R and Args must match the
// implementation's type exactly.
template <class R, class... Args>
R msgSend(Object* receiver, SEL sel, Args... args) {
  using Fn = R (*)(void*, SEL, Args...);
  IMP imp = receiver && receiver->isa ? receiver->isa->lookup(sel) : nullptr;
  if (!imp) {
    if constexpr (std::is_void_v<R>)
      return;
    else
      return R{};
  }
  return reinterpret_cast<Fn>(imp)(receiver, sel, args...);
}

// Calls a class-level sel on cls.
template <class R, class... Args>
R classSend(Class* cls, SEL sel, Args... args) {
  using Fn = R (*)(void*, SEL, Args...);
  IMP imp = cls && cls->meta() ? cls->meta()->lookup(sel) : nullptr;
  if (!imp) {
    if constexpr (std::is_void_v<R>)
      return;
    else
      return R{};
  }
  return reinterpret_cast<Fn>(imp)(cls, sel, args...);
}

// Whether the receiver's class answers sel.
bool respondsTo(const Object* receiver, std::string_view sel);

}  // namespace platform
