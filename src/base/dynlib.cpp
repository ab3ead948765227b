/*
 * Opens the library once at construction and keeps its first problem, the loader's message or the
 * first missing function, for failure() to report.
 */
#include "base/dynlib.h"

#include <dlfcn.h>

namespace kiv {

DynamicLibrary::DynamicLibrary(const char* name) : name_(name) {
  handle_ = ::dlopen(name, RTLD_NOW | RTLD_LOCAL);
  if (!handle_) {
    const char* why = ::dlerror();
    load_error_ = "无法加载 " + name_ + (why ? std::string(": ") + why : std::string());
  }
}

void* DynamicLibrary::find(const char* symbol) const { return ::dlsym(handle_, symbol); }

std::string DynamicLibrary::failure() const {
  if (!handle_) return load_error_;
  // A load failure wins over a missing function.
  if (!missing_.empty()) return name_ + " 缺少函数 " + missing_;
  return {};
}

}  // namespace kiv
