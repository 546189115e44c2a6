#pragma once

#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include <fmt/format.h>

namespace tervalon {

// A kind of failure that callers tell apart and act on, where showing the text is not enough.
// Each kind is one object, compared by address, so each component names its own kinds.
struct ErrorKind {
  std::string_view name;
};

// One error type for the whole system: a message, an optional kind and the chain of causes below
// it. to_string() renders "outer: cause: cause", the form users see.
class Error {
 public:
  Error() = default;
  explicit Error(std::string message) : message_(std::move(message)) {}
  Error(const ErrorKind& kind, std::string message) : message_(std::move(message)), kind_(&kind) {}
  Error(std::string message, Error cause)
      : message_(std::move(message)), cause_(std::make_shared<const Error>(std::move(cause))) {}

  const std::string& message() const { return message_; }
  const Error* cause() const { return cause_.get(); }
  // This error's own kind; nothing for one that is only a text.
  const ErrorKind* kind() const { return kind_; }
  // Whether this error or any cause below it is of `kind`.
  bool has_kind(const ErrorKind& kind) const;

  // Wraps this error as the cause of a new outer one.
  Error context(std::string outer) const& { return Error(std::move(outer), *this); }
  Error context(std::string outer) && { return Error(std::move(outer), std::move(*this)); }

  std::string to_string() const;

  friend bool operator==(const Error& a, const Error& b) { return a.to_string() == b.to_string(); }

 private:
  std::string message_;
  const ErrorKind* kind_ = nullptr;
  std::shared_ptr<const Error> cause_;
};

// The shape of each device layer's errors: the kind its callers branch on and the fixed text
// users see. A layer derives its error class from it, adding a constructor for each kind.
template <class Kind>
class KindedError {
 public:
  Kind kind() const { return kind_; }
  // The text users see, as Error::to_string() gives it.
  const std::string& to_string() const { return text_; }
  // As the system's error type, carrying the same text.
  Error to_error() const { return Error(text_); }

  friend bool operator==(const KindedError&, const KindedError&) = default;

 protected:
  KindedError(Kind kind, std::string text) : kind_(kind), text_(std::move(text)) {}

 private:
  Kind kind_;
  std::string text_;
};

template <class T>
using Result = std::expected<T, Error>;
using Status = std::expected<void, Error>;

inline std::unexpected<Error> fail(std::string message) {
  return std::unexpected<Error>(Error(std::move(message)));
}
inline std::unexpected<Error> fail(Error error) { return std::unexpected<Error>(std::move(error)); }
template <class... A>
std::unexpected<Error> fail(fmt::format_string<A...> f, A&&... args) {
  return std::unexpected<Error>(Error(fmt::format(f, std::forward<A>(args)...)));
}

// The system's text for an errno value, with its number: "No such file or directory (os error 2)".
std::string os_error_text(int err);
inline Error os_error(int err) { return Error(os_error_text(err)); }

// Adds outer context to the error of a failed result, leaving a success untouched.
template <class T>
Result<T> with_context(Result<T> r, std::string outer) {
  if (!r) return std::unexpected<Error>(std::move(r.error()).context(std::move(outer)));
  return r;
}

}  // namespace tervalon

template <>
struct fmt::formatter<tervalon::Error> : fmt::formatter<std::string_view> {
  auto format(const tervalon::Error& e, format_context& ctx) const {
    return fmt::formatter<std::string_view>::format(e.to_string(), ctx);
  }
};
