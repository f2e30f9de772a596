/*
 * Lets the machine's real Apache and iptables tools judge generated configuration in namespaces of
 * their own. For Apache, a small main configuration is written beside the generated sites and the
 * directory is mounted over /etc/apache2 for one check. For iptables, an object holds a named
 * network namespace for its lifetime and runs commands in it through "ip netns exec".
 */
#include "support/real_edge.h"

#include <unistd.h>

#include <fmt/format.h>

#include "support/temp_dir.h"

namespace kx::test {

namespace {

namespace fs = std::filesystem;

// The whole configuration the real Apache reads: the modules the sites
// need, every enabled site and the host whitelist.
std::string CheckedConfiguration() {
  const std::string modules = "/usr/lib/apache2/modules/";
  std::string text = "ServerName localhost\nPidFile /tmp/kx-apache-check.pid\nErrorLog /dev/null\n";
  for (const char* module : {"mpm_event", "authz_core", "authz_host", "socache_shmcb", "ssl", "rewrite", "proxy",
                             "proxy_http", "proxy_wstunnel"}) {
    // For ssl this gives "LoadModule ssl_module /usr/lib/apache2/modules/mod_ssl.so".
    text += fmt::format("LoadModule {}_module {}mod_{}.so\n", module, modules, module);
  }
  text += "<VirtualHost *:8443>\n\tIncludeOptional /etc/apache2/includes/*.conf\n</VirtualHost>\n";
  return text + "IncludeOptional /etc/apache2/sites-enabled/*.conf\n";
}

}  // namespace

std::string ApacheCheckUnavailable() {
  Config config;
  Host host;
  Util util(config, host);
  // Uses the same unshare options as CheckApache but runs only "true", so it tests the namespace
  // and not the later mount or Apache.
  ProcessResult isolated = util.Run("unshare", {"--mount", "--propagation", "private", "true"});
  if (isolated.Succeeded()) return "";
  return "no private mount namespace for the check: " + (isolated.err.empty() ? isolated.PlainFailure() : isolated.err);
}

ProcessResult CheckApache(const fs::path& root) {
  Config config;
  Host host;
  Util util(config, host);
  fs::path apache = root / "etc/apache2";
  fs::create_directories(apache / "certs");
  fs::create_directories(apache / "sites-enabled");
  // An existing certificate is kept, so repeated checks of one root make the key pair once.
  if (!fs::exists(apache / "certs/pbx_cert.crt")) {
    util.Execute("openssl", {"req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "2", "-subj", "/CN=kx-test",
                             "-keyout", apache / "certs/pbx_key.key", "-out", apache / "certs/pbx_cert.crt"});
  }
  WriteTestFile(apache / "kx-check.conf", CheckedConfiguration());
  // The argument after the script becomes $0, which hands the path to mount without pasting it
  // into the script. The mount must come first, since the -f path names the file just written only
  // once the root covers /etc/apache2. With exec, Apache's exit status becomes the result.
  return util.Run("unshare", {"--mount", "--propagation", "private", "sh", "-c",
                              "mount --bind \"$0\" /etc/apache2 && exec apache2 -t -f /etc/apache2/kx-check.conf",
                              apache});
}

// The process id and a counter keep names apart: process 4321 makes kx-test-4321-0, then
// kx-test-4321-1. A failure is stored instead of raised, so callers check Created before running
// anything.
NetworkNamespace::NetworkNamespace()
    : name_("kx-test-" + std::to_string(::getpid()) + "-" + std::to_string(counter_++)) {
  ProcessResult added = util_.Run("ip", {"netns", "add", name_});
  if (added.Succeeded()) {
    created_ = true;
  } else {
    failure_ = added.err.empty() ? added.PlainFailure() : added.err;
  }
}

NetworkNamespace::~NetworkNamespace() {
  if (created_) util_.Run("ip", {"netns", "delete", name_});
}

std::string NetworkNamespace::Run(const std::vector<std::string>& command, std::string_view input) const {
  std::vector<std::string> args{"netns", "exec", name_};
  args.insert(args.end(), command.begin(), command.end());
  return util_.ExecutePiped("ip", input, args);
}

ProcessResult NetworkNamespace::Restore(const std::string& rules) const {
  // Util::Run feeds no input, so the rules go through a file.
  TempDir dir;
  WriteTestFile(dir / "rules", rules);
  return util_.Run("ip", {"netns", "exec", name_, "iptables-restore", dir / "rules"});
}

}  // namespace kx::test
