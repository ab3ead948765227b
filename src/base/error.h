// The error value shared by every subsystem: an outermost message and the
// chain of causes under it. Each step that fails adds its own context line.
#pragma once

#include <exception>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace kiv {

// What kind of failure this is, for callers that must tell failures apart
// without parsing text (a time-out of a request, say).
enum class ErrorKind {
  other,
  io,         // a system call failed
  transport,  // a request could not be sent
  status,     // the peer answered with an error status
  read,       // reading a reply failed midway
  timed_out,  // a time limit ran out
};

class Error : public std::exception {
 public:
  explicit Error(std::string message, ErrorKind kind = ErrorKind::other);

  // An error from a failed system call: the text of `err` in the form
  // "No such file or directory (os error 2)".
  static Error from_errno(int err);

  // Returns this error with `message` added as the new outermost line.
  Error context(std::string message) const&;
  Error context(std::string message) &&;

  // The outermost message.
  const std::string& message() const { return chain_.front(); }
  // Every line, outermost first.
  const std::vector<std::string>& chain() const { return chain_; }
  // The causes under the outermost message, outermost first.
  std::vector<std::string> causes() const;
  ErrorKind kind() const { return kind_; }

  // The one-line form: every line joined by ": ".
  std::string full_text() const;

  const char* what() const noexcept override { return chain_.front().c_str(); }

 private:
  std::vector<std::string> chain_;
  ErrorKind kind_;
};

// Runs `f`; when it throws an Error, rethrows it with `message` added on top.
// Other exceptions are turned into an Error first.
template <class F>
decltype(auto) with_context(std::string_view message, F&& f) {
  try {
    return std::forward<F>(f)();
  } catch (Error& e) {
    throw std::move(e).context(std::string(message));
  } catch (const std::exception& e) {
    throw Error(e.what()).context(std::string(message));
  }
}

// Throws the errno error of a failed system call with `message` on top.
[[noreturn]] void throw_errno(std::string_view message, int err);

}  // namespace kiv
