/*
 * Builds errors as a chain of messages, outermost first: context() prepends a line, and
 * full_text() joins all lines with ": ".
 */
#include "base/error.h"

#include <cstring>

namespace kiv {

Error::Error(std::string message, ErrorKind kind) : kind_(kind) {
  chain_.push_back(std::move(message));
}

Error Error::from_errno(int err) {
  std::string text = std::strerror(err);
  text += " (os error " + std::to_string(err) + ")";
  return Error(std::move(text), ErrorKind::io);
}

Error Error::context(std::string message) const& {
  Error copy = *this;
  return std::move(copy).context(std::move(message));
}

Error Error::context(std::string message) && {
  // Inserting at the front keeps the chain outermost first, so message() and what() give the
  // newest context.
  chain_.insert(chain_.begin(), std::move(message));
  return std::move(*this);
}

std::vector<std::string> Error::causes() const {
  // For a chain of one line the result is empty.
  return std::vector<std::string>(chain_.begin() + 1, chain_.end());
}

std::string Error::full_text() const {
  std::string out;
  for (size_t i = 0; i < chain_.size(); ++i) {
    if (i) out += ": ";
    out += chain_[i];
  }
  return out;
}

void throw_errno(std::string_view message, int err) {
  throw Error::from_errno(err).context(std::string(message));
}

}  // namespace kiv
