#include "platform/core/runtime.h"

#include <mutex>

namespace platform {

IMP Class::lookup(std::string_view sel) const {
  std::shared_lock lock(mutex_);
  auto it = methods_.find(sel);
  return it == methods_.end() ? nullptr : it->second.imp;
}

void Class::setMethod(std::string_view sel, IMP imp, std::string types) {
  std::unique_lock lock(mutex_);
  methods_[std::string(sel)] = Method{imp, std::move(types)};
}

bool Class::addMethod(std::string_view sel, IMP imp, std::string types) {
  std::unique_lock lock(mutex_);
  return methods_.emplace(std::string(sel), Method{imp, std::move(types)}).second;
}

IMP Class::replaceMethod(std::string_view sel, IMP imp) {
  std::unique_lock lock(mutex_);
  auto it = methods_.find(sel);
  if (it == methods_.end()) {
    methods_.emplace(std::string(sel), Method{imp, {}});
    return nullptr;
  }
  IMP previous = it->second.imp;
  it->second.imp = imp;
  return previous;
}

std::string Class::typesOf(std::string_view sel) const {
  std::shared_lock lock(mutex_);
  auto it = methods_.find(sel);
  return it == methods_.end() ? std::string() : it->second.types;
}

namespace {
std::mutex& registryMutex() {
  static auto* m = new std::mutex;
  return *m;
}
std::map<std::string, Class*, std::less<>>& registry() {
  // Classes live for the life of the process, like the host's.
  static auto* r = new std::map<std::string, Class*, std::less<>>;
  return *r;
}
}  // namespace

Class* registerClass(std::string_view name) {
  std::lock_guard lock(registryMutex());
  auto& r = registry();
  auto it = r.find(name);
  if (it != r.end()) return it->second;
  auto* meta = new Class(std::string(name), nullptr);
  auto* cls = new Class(std::string(name), meta);
  r.emplace(std::string(name), cls);
  return cls;
}

Class* lookUpClass(std::string_view name) {
  std::lock_guard lock(registryMutex());
  auto& r = registry();
  auto it = r.find(name);
  return it == r.end() ? nullptr : it->second;
}

void MSHookMessageEx(Class* cls, SEL sel, IMP replacement, IMP* slot) {
  if (!cls || !sel || !replacement) return;
  IMP displaced = cls->replaceMethod(sel, replacement);
  if (slot) *slot = displaced;
}

bool respondsTo(const Object* receiver, std::string_view sel) {
  return receiver && receiver->isa && receiver->isa->lookup(sel) != nullptr;
}

}  // namespace platform
