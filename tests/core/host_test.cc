/*
 * Checks how Host puts a root before absolute paths and takes its root, listen address and
 * database address from the environment. The variables are set through ScopedEnvironment objects,
 * which must exist before FromEnvironment is called.
 */
#include "core/host.h"

#include <string>

#include <gtest/gtest.h>

#include "support/environment.h"

namespace kx {
namespace {

TEST(Host, PathPutsRootBeforeAbsolutePathsOnly) {
  struct Case {
    std::string root;
    std::string path;
    std::string want;
  };
  // Trailing slashes of the root are dropped, so "/tmp/r//" and "/etc/x" give "/tmp/r/etc/x", and
  // the root "/" acts like no root. Relative paths, the empty one included, come back unchanged.
  for (const Case& c : std::vector<Case>{
           {"/tmp/r", "/etc/x", "/tmp/r/etc/x"},
           {"/tmp/r/", "/etc/x", "/tmp/r/etc/x"},
           {"/tmp/r//", "/etc/x", "/tmp/r/etc/x"},
           {"/tmp/r", "lxc", "lxc"},
           {"/tmp/r", "./bin/x", "./bin/x"},
           {"/tmp/r", "", ""},
           {"", "/etc/x", "/etc/x"},
           {"/", "/etc/x", "/etc/x"},
       }) {
    EXPECT_EQ(Host(c.root).Path(c.path), c.want) << c.root << " + " << c.path;
  }
  EXPECT_EQ(Host("/tmp/r/").Root(), "/tmp/r");
}

using test::ScopedEnvironment;

TEST(Host, FromEnvironmentUsesVariablesWhenSet) {
  // The trailing slash checks that a root from the environment is trimmed like one given to the
  // constructor.
  ScopedEnvironment root("KX_SERVER_ROOT", "/srv/root/");
  ScopedEnvironment listen("KX_SERVER_LISTEN", "0.0.0.0:9000");
  ScopedEnvironment mysql("KX_SERVER_MYSQL", "kx@tcp(db:3306)/kamailio");
  Host host = Host::FromEnvironment();
  EXPECT_EQ(host.Root(), "/srv/root");
  EXPECT_EQ(host.Listen(), "0.0.0.0:9000");
  EXPECT_EQ(host.Mysql(), "kx@tcp(db:3306)/kamailio");
  EXPECT_EQ(host.Path("/etc/x"), "/srv/root/etc/x");
}

TEST(Host, FromEnvironmentKeepsDefaultsForUnsetOrEmptyVariables) {
  // Null stands for an unset variable. The cast gives both elements one type, without which the
  // braced list could not be deduced.
  for (const char* value : {static_cast<const char*>(nullptr), ""}) {
    ScopedEnvironment root("KX_SERVER_ROOT", value);
    ScopedEnvironment listen("KX_SERVER_LISTEN", value);
    ScopedEnvironment mysql("KX_SERVER_MYSQL", value);
    Host host = Host::FromEnvironment();
    std::string shown = value ? "empty" : "unset";
    EXPECT_EQ(host.Root(), "") << shown;
    EXPECT_EQ(host.Listen(), "127.0.0.1:8080") << shown;
    EXPECT_EQ(host.Mysql(), "root@unix(/var/run/mysqld/mysqld.sock)/kamailio") << shown;
    EXPECT_EQ(host.Path("/etc/x"), "/etc/x") << shown;
  }
}

}  // namespace
}  // namespace kx
