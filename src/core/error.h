// The daemon's error model: errors are raised as exceptions and unwind to the
// nearest guard, which turns whatever was raised into its text.
#pragma once

#include <exception>
#include <functional>
#include <source_location>
#include <stdexcept>
#include <string>
#include <string_view>
#include <type_traits>

#include <fmt/core.h>

namespace kx {

// An error raised by the daemon itself, remembering where it was made.
// Its text (what()/Error()) is the message alone; file and line are only
// for debug log lines.
class WrappedError : public std::runtime_error {
 public:
  WrappedError(std::string message, std::string filename, int line)
      : std::runtime_error(std::move(message)), filename_(std::move(filename)), line_(line) {}

  std::string Error() const { return what(); }
  const std::string& Filename() const { return filename_; }
  int Line() const { return line_; }

 private:
  std::string filename_;  // base name of the source file, no directories
  int line_;
};

// Base name of a source path, as WrappedError keeps it.
std::string_view SourceBaseName(std::string_view path);

// A format string that also records where it was written, so that NewError
// can report its caller's file and line.
template <typename... Args>
struct FormatHere {
  template <typename S>
  consteval FormatHere(const S& text, std::source_location where = std::source_location::current())
      : format(text), where(where) {}
  fmt::format_string<Args...> format;
  std::source_location where;
};

// Makes (does not raise) an error whose message is the format applied to the
// arguments, located at the caller.
template <typename... Args>
WrappedError NewError(FormatHere<std::type_identity_t<Args>...> format, Args&&... args) {
  return WrappedError(fmt::format(format.format, std::forward<Args>(args)...),
                      std::string(SourceBaseName(format.where.file_name())),
                      static_cast<int>(format.where.line()));
}

// Makes an error carrying another error's text, located at the caller.
WrappedError NewError(const std::exception& error,
                      std::source_location where = std::source_location::current());

// The text of anything that was raised: an exception's what(), a thrown
// text unchanged, and a fixed description for anything else.
std::string ErrorText(const std::exception_ptr& raised);

// Turns anything that was raised into a WrappedError: a WrappedError stays as
// it is, anything else becomes one with its text and no location.
WrappedError ToError(const std::exception_ptr& raised);

// The outcome of Try: what the guarded operation raised, if anything.
struct CatchRecord {
  std::exception_ptr err;

  // Calls the handler with the caught error, if there is one.
  const CatchRecord& Catch(const std::function<void(const WrappedError&)>& handler) const;
};

// Runs the operation and stops any error it raises here; the caller goes on
// either way and inspects the record.
CatchRecord Try(const std::function<void()>& operation);

}  // namespace kx
