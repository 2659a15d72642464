// Failures carry a kind and a message to one catch boundary per layer.
//
// The four kinds are told apart by type: catch `Failure` to get any of them,
// or a derived type for one kind. Each failure captures, where it is thrown,
// a trace of the calls that led there; inside a catch block,
// `describe_current_failure` turns the exception being handled (ours or any
// other) into kind, message and trace. Everything here is safe from any
// thread; a failure is not changed once made.
#pragma once

#include <exception>
#include <stdexcept>
#include <string>

namespace tavrel {

enum class FailureKind { value, not_found, permission, other };

// Human name of a kind, as it appears at the end of a trace ("ValueFailure").
const char* failure_kind_name(FailureKind kind);

class Failure : public std::runtime_error {
 public:
  Failure(FailureKind kind, const std::string& message);

  FailureKind kind() const noexcept { return kind_; }
  // The calls that led to the throw, innermost first, one per line.
  const std::string& trace() const noexcept { return trace_; }

 private:
  FailureKind kind_;
  std::string trace_;
};

struct ValueFailure : Failure {
  explicit ValueFailure(const std::string& m) : Failure(FailureKind::value, m) {}
};
struct NotFoundFailure : Failure {
  explicit NotFoundFailure(const std::string& m) : Failure(FailureKind::not_found, m) {}
};
struct PermissionFailure : Failure {
  explicit PermissionFailure(const std::string& m) : Failure(FailureKind::permission, m) {}
};
struct OtherFailure : Failure {
  explicit OtherFailure(const std::string& m) : Failure(FailureKind::other, m) {}
};

// The current call stack as text, innermost first, one frame per line,
// with demangled names. `skip` drops that many innermost frames.
std::string capture_trace(int skip = 0);

// The operating system's description of `error` (an errno value).
// Thread-safe, unlike strerror.
std::string os_description(int error);

// What a catch boundary needs of any exception.
struct FailureReport {
  FailureKind kind;
  std::string message;
  // Where it arose (the throw site for ours, the catch site for standard
  // exceptions), ending with a line "<KindName>: <message>".
  std::string trace;
};

// Describes the exception currently being handled. Call only inside a catch
// block. Standard exceptions are other failures, except filesystem errors for
// a missing file (not-found) or a refused access (permission).
FailureReport describe_current_failure();

}  // namespace tavrel
