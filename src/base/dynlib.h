// A shared library loaded at run time, and its functions looked up by name.
#pragma once

#include <string>

namespace kiv {

// The library stays loaded for the rest of the process.
class DynamicLibrary {
 public:
  // Loads `name` with every symbol bound at once and kept local; when that
  // fails, failure() says why.
  explicit DynamicLibrary(const char* name);

  // Sets `fn` to the library's function `symbol`; notes the first one
  // missing. Does nothing when the library did not load.
  template <typename F>
  void resolve(const char* symbol, F& fn) {
    if (!handle_) return;
    if (void* sym = find(symbol)) {
      fn = reinterpret_cast<F>(sym);
    } else if (missing_.empty()) {
      missing_ = symbol;
    }
  }

  // The handle from dlopen, or null.
  void* handle() const { return handle_; }

  // Empty when the library loaded and every function asked for was found;
  // else "无法加载 {name}: {reason}" or "{name} 缺少函数 {first missing}".
  std::string failure() const;

 private:
  void* find(const char* symbol) const;

  std::string name_;
  void* handle_ = nullptr;
  std::string load_error_;
  std::string missing_;
};

}  // namespace kiv
