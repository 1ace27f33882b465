// Error values of the volunteer proxy: operations report failure by returning an Error
// with a text, which callers return (often wrapped in a text of their own) or log.
#pragma once

#include <memory>
#include <string>
#include <utility>

namespace glimmet {

class Error {
 public:
  enum class Kind {
    None,
    Generic,
    EndOfData,   // the end of a byte stream ("EOF")
    ClosedPipe,  // a stream closed on this side
    UnexpectedEndOfData,
  };

  Error() = default;
  explicit Error(std::string text, Kind kind = Kind::Generic)
      : kind_(kind), text_(std::make_shared<const std::string>(std::move(text))) {}

  static Error EndOfData() { return Error("EOF", Kind::EndOfData); }
  static Error ClosedPipe() { return Error("io: read/write on closed pipe", Kind::ClosedPipe); }
  static Error UnexpectedEndOfData() { return Error("unexpected EOF", Kind::UnexpectedEndOfData); }

  explicit operator bool() const { return kind_ != Kind::None; }
  Kind GetKind() const { return kind_; }
  bool IsEndOfData() const { return kind_ == Kind::EndOfData; }
  bool IsClosedPipe() const { return kind_ == Kind::ClosedPipe; }
  const std::string& Text() const {
    static const std::string empty;
    return text_ ? *text_ : empty;
  }
  // An error whose text is prefix + this error's text and which keeps this error's kind
  // (the "%w" wrapping).
  Error Wrap(const std::string& prefix, const std::string& suffix = "") const {
    Error e(prefix + Text() + suffix, kind_ == Kind::None ? Kind::Generic : kind_);
    return e;
  }

 private:
  Kind kind_ = Kind::None;
  std::shared_ptr<const std::string> text_;
};

// A value together with an error; the value is meaningful only without an error.
template <typename T>
struct Result {
  T value{};
  Error err;

  Result() = default;
  Result(T v) : value(std::move(v)) {}  // NOLINT: implicit on purpose
  Result(Error e) : err(std::move(e)) {}  // NOLINT
  Result(T v, Error e) : value(std::move(v)), err(std::move(e)) {}
  bool ok() const { return !err; }
};

// Joins two optional failures into one (either, both with a line break between, or none).
Error JoinErrors(const Error& a, const Error& b);

}  // namespace glimmet
