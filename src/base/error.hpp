// Error values. An Error is a text with an optional cause and an optional
// identity. Wrapping keeps the cause, so a caller can ask whether an error is,
// or wraps at any depth, a given sentinel:
//
//   Error e = Wrap("failed to get browser", ctx_err);
//   e.text() == "failed to get browser: context deadline exceeded"
//   Is(e, ErrDeadlineExceeded()) == true
//
// Result<T> is the return type of every fallible operation of the library.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <type_traits>

#include <boost/system/result.hpp>

namespace qp {

class Error {
 public:
  // An error with an empty text; only there so that Result<T>::error() works.
  Error();
  // A plain error with no cause.
  explicit Error(std::string text);

  // A sentinel: an error with an identity of its own that Is() can find.
  static Error Sentinel(std::string text);

  // An error whose whole text is `text` and which wraps `cause`.
  static Error Wrapping(std::string text, const Error& cause);

  const std::string& text() const { return rep_->text; }
  // The wrapped error, or null.
  const Error* cause() const { return rep_->cause.get(); }

  // True when both are the same sentinel (or the very same error value).
  bool SameIdentity(const Error& other) const { return rep_->id == other.rep_->id; }

 private:
  struct Rep {
    std::string text;
    std::shared_ptr<const Error> cause;
    const void* id = nullptr;
  };
  explicit Error(std::shared_ptr<Rep> rep) : rep_(std::move(rep)) {}
  std::shared_ptr<Rep> rep_;
};

// "context: cause"
Error Wrap(std::string_view context, const Error& cause);

// True when `err` is `target` or wraps it at any depth.
bool Is(const Error& err, const Error& target);

// The library's one sentinel for bad caller input: "invalid request".
const Error& ErrInvalidRequest();

// A value or an Error. It is boost::system::result<T, Error> with one
// addition: a value of a type that Error can also be built from (a text)
// still converts implicitly, so `return text;` means the value.
template <class T>
class Result : public boost::system::result<T, Error> {
  using Base = boost::system::result<T, Error>;
  struct NoValue {};
  using Value = std::conditional_t<std::is_void_v<T>, NoValue, T>;
  static constexpr bool kAmbiguous = !std::is_void_v<T> && std::is_constructible_v<Error, Value>;

 public:
  using Base::Base;
  Result() = default;
  Result(Base b) : Base(std::move(b)) {}
  Result(const Value& v)
    requires kAmbiguous
      : Base(boost::system::in_place_value, v) {}
  Result(Value&& v)
    requires kAmbiguous
      : Base(boost::system::in_place_value, std::move(v)) {}
};

// Lets Result<T>::value() throw when it holds an error (a bug in the caller).
[[noreturn]] void throw_exception_from_error(const Error& e, const boost::source_location& loc);

}  // namespace qp
