/*
 * Checks that RedactSecrets makes JSON text fit to show by masking the values of password, token
 * and session_id members. Text that parses is written out again in compact form with those values
 * replaced by "***". Text that does not parse is withheld entirely and only its byte count is
 * given, since secrets in it cannot be located.
 */
#include "core/redact.h"

#include <string>

#include <gtest/gtest.h>

#include "core/json.h"

namespace kx {
namespace {

TEST(RedactSecrets, MasksSecretMembersAtAnyDepth) {
  struct Case {
    std::string text;
    std::string redacted;
  };
  // Names are compared without regard to case, yet keep their own spelling in the output. A secret
  // member's value is replaced as a whole, so the object under "token" disappears with everything
  // inside it, while other objects and arrays are searched further.
  for (const Case& c : {
           Case{R"({"action":"authenticate","username":"admin","password":"pw","message_id":1})",
                R"({"action":"authenticate","username":"admin","password":"***","message_id":1})"},
           Case{R"({"data":{"session_id":"abc","is_system_owner":true},"message_id":1,"status":"success"})",
                R"({"data":{"session_id":"***","is_system_owner":true},"message_id":1,"status":"success"})"},
           Case{R"({"action":"update-profile","item":{"username":"a","password":"pw"}})",
                R"({"action":"update-profile","item":{"username":"a","password":"***"}})"},
           Case{R"([{"token":"t"},{"list":[[{"Session_ID":"s","name":"kept"}]]}])",
                R"([{"token":"***"},{"list":[[{"Session_ID":"***","name":"kept"}]]}])"},
           Case{R"({"PASSWORD":"a","Token":"b","session_ID":"c"})",
                R"({"PASSWORD":"***","Token":"***","session_ID":"***"})"},
           // Whatever the type, the value goes.
           Case{R"({"password":5,"token":{"token":"inner","a":["b"]},"session_id":["x"],"Password":null})",
                R"({"password":"***","token":"***","session_id":"***","Password":"***"})"},
           // Only the whole name counts, and only a member's name.
           Case{R"({"passwords":"x","old_password":"y","tokens":["password","token"]})",
                R"({"passwords":"x","old_password":"y","tokens":["password","token"]})"},
           Case{R"("password")", R"("password")"},
           Case{"7", "7"},
       }) {
    EXPECT_EQ(RedactSecrets(c.text), c.redacted) << c.text;
  }
}

TEST(RedactSecrets, ReencodesCompactly) {
  // Whitespace between tokens goes and the members keep their order, so the result is a
  // re-encoding and not the input with parts overwritten.
  EXPECT_EQ(RedactSecrets("{ \"a\" : [ 1 , \"x\" ] ,\n \"password\" : \"pw\" }"), R"({"a":[1,"x"],"password":"***"})");
}

TEST(RedactSecrets, ShowsOnlyTheSizeOfTextThatIsNotJson) {
  // Well-formed, but the object around kMaxJsonDepth nested arrays makes one level too many. Text
  // beyond the limit is treated like text that is not JSON, so the password in it stays hidden.
  std::string deep = R"({"password":"pw","a":)" + std::string(kMaxJsonDepth, '[') + std::string(kMaxJsonDepth, ']') + "}";
  // Deep enough to exhaust the stack of a parser that recursed without a limit.
  std::string very_deep = std::string(200000, '[') + std::string(200000, ']');
  for (const std::string& text : {std::string(""), std::string("not json"), std::string(R"({"password":"pw")"),
                                  std::string(R"({"password":"pw"} trailing)"), std::string("{\"password\":\"p\xff\"}"),
                                  deep, very_deep}) {
    // The count is of bytes: "not json" gives "<8 bytes, not JSON>" and the empty text "<0 bytes,
    // not JSON>". The failure message is cut to 80 bytes because one input has 400000.
    EXPECT_EQ(RedactSecrets(text), "<" + std::to_string(text.size()) + " bytes, not JSON>") << text.substr(0, 80);
  }
}

}  // namespace
}  // namespace kx
