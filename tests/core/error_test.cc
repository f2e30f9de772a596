/*
 * Checks how errors are made, caught and turned into text. NewError builds a WrappedError with a
 * message and the file and line of its caller, Try runs a callable and returns a CatchRecord whose
 * Catch hands a raised value to the handler as a WrappedError, and ErrorText renders an exception
 * pointer.
 */
#include "core/error.h"

#include <gtest/gtest.h>

namespace kx {
namespace {

TEST(NewError, FormatsMessageAndRecordsCaller) {
  // This names the line of the NewError call, so the two statements must stay adjacent.
  int line = __LINE__ + 1;
  WrappedError error = NewError("Address {} is not allowed", "10.0.0.999");
  EXPECT_STREQ(error.what(), "Address 10.0.0.999 is not allowed");
  EXPECT_EQ(error.Filename(), "error_test.cc");
  EXPECT_EQ(error.Line(), line);
}

TEST(NewError, WrapsAnotherErrorsText) {
  WrappedError error = NewError(std::runtime_error("disk full"));
  EXPECT_EQ(error.Error(), "disk full");
  EXPECT_EQ(error.Filename(), "error_test.cc");
}

TEST(Try, CatchSeesPlainTextAsError) {
  std::string seen;
  Try([] { throw std::string("Authentication failed"); }).Catch([&](const WrappedError& error) {
    seen = error.Error();
  });
  EXPECT_EQ(seen, "Authentication failed");
}

TEST(Try, KeepsWrappedErrorAndItsLocation) {
  int line = 0;
  Try([&] {
    // Set inside the callable, just before the throw, so the handler can compare it with the
    // recorded line.
    line = __LINE__ + 1;
    throw NewError("Displayname must be unique");
  }).Catch([&](const WrappedError& error) {
    EXPECT_EQ(error.Error(), "Displayname must be unique");
    EXPECT_EQ(error.Line(), line);
  });
}

TEST(Try, NothingRaisedCallsNoHandler) {
  bool called = false;
  CatchRecord record = Try([] {});
  record.Catch([&](const WrappedError&) { called = true; });
  EXPECT_FALSE(record.err);
  EXPECT_FALSE(called);
}

TEST(ErrorText, DescribesEveryKindOfRaisedValue) {
  // Asks for the text inside the handler because std::current_exception gives a null pointer once
  // no exception is being handled.
  auto text_of = [](auto raise) {
    try {
      raise();
    } catch (...) {
      return ErrorText(std::current_exception());
    }
    return std::string("nothing raised");
  };
  EXPECT_EQ(text_of([] { throw std::runtime_error("library failure"); }), "library failure");
  EXPECT_EQ(text_of([] { throw "fixed text"; }), "fixed text");
  EXPECT_EQ(text_of([] { throw 42; }), "unknown error");
}

}  // namespace
}  // namespace kx
