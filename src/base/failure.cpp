/*
 * Turns any exception into a kind, a message and a trace of calls. A Failure records its stack
 * while it is constructed, since unwinding removes those frames before a catch block could look at
 * them. describe_current_failure copies that record, or takes a fresh trace for exceptions of
 * other types, and then appends the line with kind and message. Both paths get their text from
 * capture_trace.
 */
#include "base/failure.hpp"

#include <cxxabi.h>
#include <execinfo.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <new>
#include <system_error>

namespace tavrel {

const char* failure_kind_name(FailureKind kind) {
  switch (kind) {
    case FailureKind::value: return "ValueFailure";
    case FailureKind::not_found: return "NotFoundFailure";
    case FailureKind::permission: return "PermissionFailure";
    case FailureKind::other: return "OtherFailure";
  }
  return "OtherFailure";
}

namespace {

// backtrace_symbols gives "binary(mangled+0x12) [0xaddr]"; keep the binary
// and show the demangled function where there is one.
std::string describe_frame(const char* symbol) {
  std::string text(symbol);
  auto open = text.find('(');
  auto plus = text.find('+', open == std::string::npos ? 0 : open);
  // With no function name, as in "app(+0x12) [0x40]", plus is open + 1 and the symbol is kept as
  // it stands.
  if (open == std::string::npos || plus == std::string::npos || plus == open + 1) {
    return text;
  }
  // For example, "app(_ZN3foo3barEv+0x12) [0x40]" becomes "  at foo::bar() (app)".
  std::string mangled = text.substr(open + 1, plus - open - 1);
  int status = 0;
  std::unique_ptr<char, void (*)(void*)> demangled(
      abi::__cxa_demangle(mangled.c_str(), nullptr, nullptr, &status), std::free);
  std::string name = status == 0 && demangled ? demangled.get() : mangled;
  return "  at " + name + " (" + text.substr(0, open) + ")";
}

}  // namespace

std::string capture_trace(int skip) {
  void* frames[64];
  int count = ::backtrace(frames, 64);
  // The strings live in the same allocation as the array, so one free releases them all.
  std::unique_ptr<char*, void (*)(void*)> symbols(::backtrace_symbols(frames, count), std::free);
  std::string trace;
  // Frame 0 is capture_trace itself.
  for (int i = 1 + skip; i < count; ++i) {
    trace += symbols ? describe_frame(symbols.get()[i]) : std::string("  at ?");
    trace += '\n';
  }
  return trace;
}

std::string os_description(int error) {
  char text[256];
  // The GNU strerror_r returns the text, which may or may not live in `text`.
  return ::strerror_r(error, text, sizeof text);
}

// Skipping one frame more leaves this constructor out of the trace.
Failure::Failure(FailureKind kind, const std::string& message)
    : std::runtime_error(message), kind_(kind), trace_(capture_trace(1)) {}

FailureReport describe_current_failure() {
  FailureReport report{FailureKind::other, "unknown failure", {}};
  try {
    // Rethrowing lets the handlers sort the exception by type, so derived types must come before
    // std::exception. With no exception being handled, this ends the process.
    throw;
  } catch (const Failure& f) {
    report = {f.kind(), f.what(), f.trace()};
  } catch (const std::filesystem::filesystem_error& e) {
    report.message = e.what();
    if (e.code() == std::errc::no_such_file_or_directory) report.kind = FailureKind::not_found;
    if (e.code() == std::errc::permission_denied) report.kind = FailureKind::permission;
    report.trace = capture_trace(1);
  } catch (const std::bad_alloc& e) {
    report.message = "out of memory";
    report.trace = capture_trace(1);
  } catch (const std::exception& e) {
    report.message = e.what();
    report.trace = capture_trace(1);
  } catch (...) {
    report.trace = capture_trace(1);
  }
  report.trace += std::string(failure_kind_name(report.kind)) + ": " + report.message;
  return report;
}

}  // namespace tavrel
