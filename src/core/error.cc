/*
 * Turns whatever was raised into text or a WrappedError, and lets a caller run an operation
 * without its exception escaping. Try stores the exception, and Catch converts it through ToError
 * for the handler.
 */
#include "core/error.h"

namespace kx {

std::string_view SourceBaseName(std::string_view path) {
  auto slash = path.find_last_of('/');
  return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

WrappedError NewError(const std::exception& error, std::source_location where) {
  return WrappedError(error.what(), std::string(SourceBaseName(where.file_name())),
                      static_cast<int>(where.line()));
}

std::string ErrorText(const std::exception_ptr& raised) {
  // Rethrowing a null pointer is undefined, so it is answered here; Catch makes the same check
  // before it calls ToError.
  if (!raised) return "";
  try {
    std::rethrow_exception(raised);
  } catch (const std::exception& error) {
    return error.what();
  } catch (const std::string& text) {
    return text;
  } catch (const char* text) {
    return text;
  } catch (...) {
    return "unknown error";
  }
}

WrappedError ToError(const std::exception_ptr& raised) {
  try {
    std::rethrow_exception(raised);
  } catch (const WrappedError& error) {
    return error;
  } catch (...) {
    // ErrorText rethrows the same exception once more to find its text.
    return WrappedError(ErrorText(raised), "", 0);
  }
}

const CatchRecord& CatchRecord::Catch(const std::function<void(const WrappedError&)>& handler) const {
  if (err) handler(ToError(err));
  return *this;
}

CatchRecord Try(const std::function<void()>& operation) {
  try {
    operation();
    return {};
  } catch (...) {
    return {std::current_exception()};
  }
}

}  // namespace kx
