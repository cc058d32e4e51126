/*
 * Builds Error values that each own a shared Rep whose address is their identity. Copies of an
 * Error share that Rep, so a sentinel copied anywhere still matches. Every Error built from a text
 * gets its own identity too. Is() walks the cause chain comparing identities.
 */
#include "base/error.hpp"

#include <stdexcept>

namespace qp {

Error::Error() : Error(std::string()) {}

Error::Error(std::string text) : rep_(std::make_shared<Rep>()) {
  rep_->text = std::move(text);
  rep_->id = rep_.get();
}

Error Error::Sentinel(std::string text) { return Error(std::move(text)); }

Error Error::Wrapping(std::string text, const Error& cause) {
  auto rep = std::make_shared<Rep>();
  rep->text = std::move(text);
  // The cause Error is copied into its own shared holder, so the chain keeps it alive as long as
  // the wrapping error lives.
  rep->cause = std::make_shared<const Error>(cause);
  rep->id = rep.get();
  return Error(std::move(rep));
}

Error Wrap(std::string_view context, const Error& cause) {
  std::string text;
  text.reserve(context.size() + 2 + cause.text().size());
  text.append(context).append(": ").append(cause.text());
  return Error::Wrapping(std::move(text), cause);
}

bool Is(const Error& err, const Error& target) {
  for (const Error* e = &err; e != nullptr; e = e->cause()) {
    if (e->SameIdentity(target)) return true;
  }
  return false;
}

const Error& ErrInvalidRequest() {
  static const Error err = Error::Sentinel("invalid request");
  return err;
}

// Called by Result<T>::value() when it holds an error; the location is not used.
void throw_exception_from_error(const Error& e, const boost::source_location&) {
  throw std::runtime_error(e.text());
}

}  // namespace qp
