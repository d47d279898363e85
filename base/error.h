// Errors as values: a top message plus the chain of causes beneath it.
#pragma once

#include <expected>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>

namespace trovex {

// What produced one layer of an error. Callers decide by kind, never by
// message text (reconciliation asks whether any cause is an operating-system
// I/O error), so the kind travels with each layer.
enum class ErrorKind {
  kMessage,
  kIo,
  kSqlite,
  kWorkerTransport,  // the embedding worker's pipes or process failed
  kInference,        // the embedding worker ran and refused or failed a request
};

struct ErrorLayer {
  ErrorKind kind = ErrorKind::kMessage;
  int code = 0;  // errno for kIo, extended result code for kSqlite
  std::string message;
};

class Error {
 public:
  explicit Error(std::string message);
  explicit Error(ErrorLayer layer);

  // An operating-system error: "No such file or directory (os error 2)".
  static Error io(int errno_value);
  static Error sqlite(int extended_code, std::string message);

  // Makes `message` the new top; the old top becomes the first cause.
  Error& context(std::string message) &;
  Error&& context(std::string message) &&;

  const std::string& message() const { return chain_.front().message; }
  const ErrorLayer& top() const { return chain_.front(); }
  // Outermost first, without the top message.
  std::span<const ErrorLayer> causes() const {
    return std::span<const ErrorLayer>(chain_).subspan(1);
  }
  const std::vector<ErrorLayer>& chain() const { return chain_; }

  bool has_kind(ErrorKind kind) const;
  bool is_io() const { return has_kind(ErrorKind::kIo); }
  // The errno of the first I/O layer, 0 when there is none.
  int io_code() const;
  // "top: cause: cause", for tests and one-line reports.
  std::string to_string() const;

 private:
  std::vector<ErrorLayer> chain_;
};

template <class T>
using Result = std::expected<T, Error>;
using Status = Result<void>;

inline std::unexpected<Error> fail(std::string message) {
  return std::unexpected<Error>(Error(std::move(message)));
}

template <class... Args>
std::unexpected<Error> failf(fmt::format_string<Args...> format, Args&&... args) {
  return std::unexpected<Error>(Error(fmt::format(format, std::forward<Args>(args)...)));
}

inline std::unexpected<Error> fail(Error error) { return std::unexpected<Error>(std::move(error)); }

inline std::unexpected<Error> fail_errno(int errno_value) {
  return std::unexpected<Error>(Error::io(errno_value));
}

// Adds a context layer to the error of a failed result, passes success on.
template <class T>
Result<T> with_context(Result<T>&& result, std::string message) {
  if (!result) result.error().context(std::move(message));
  return std::move(result);
}

}  // namespace trovex

// Unwraps a Result or returns its error from the enclosing function.
#define TROVEX_TRY(...)                                                        \
  ({                                                                           \
    auto&& trovex_try_result_ = (__VA_ARGS__);                                 \
    if (!trovex_try_result_)                                                   \
      return ::std::unexpected<::trovex::Error>(                               \
          ::std::move(trovex_try_result_).error());                            \
    ::std::move(trovex_try_result_).value();                                   \
  })

// Like TROVEX_TRY, adding a context layer to the error on the way up.
#define TROVEX_TRY_CTX(expr, ctx)                                              \
  ({                                                                           \
    auto&& trovex_try_result_ = (expr);                                        \
    if (!trovex_try_result_)                                                   \
      return ::std::unexpected<::trovex::Error>(                               \
          ::std::move(trovex_try_result_).error().context(ctx));               \
    ::std::move(trovex_try_result_).value();                                   \
  })
