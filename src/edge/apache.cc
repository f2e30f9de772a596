/*
 * Turns stored containers and host whitelist entries into Apache configuration files. For a
 * container, the store's addresses become one access list, container_vhost renders it as text, and
 * the text is written to the available directory before a link enables it. Removal runs the other
 * way, link first and then file, so a link is not left pointing at nothing. Everything is read
 * from the store on each call, and the changes reach the running Apache only through Apply.
 */
#include "edge/apache.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "core/error.h"
#include "core/log.h"
#include "core/valid.h"
#include "edge/names.h"
#include "store/access.h"

namespace kx {

namespace {

// Passed explicitly because WriteFile would otherwise create the file as 0600, readable by its
// owner alone.
constexpr mode_t kFileMode = 0644;
// Apache reads its configuration as root, but the directory gets its search
// bits all the same so that tools run by other users can read the file.
constexpr mode_t kDirectoryMode = 0755;

WrappedError FileError(std::string_view operation, const std::string& path, int error_number) {
  return NewError("{} {}: {}", operation, path, ToLower(std::strerror(error_number)));
}

// Removes the file; one that is not there is no error.
void RemoveIfPresent(const std::string& path) {
  // The unlink is tried without looking first, so a file that vanishes in the meantime still
  // counts as removed.
  if (::unlink(path.c_str()) != 0 && errno != ENOENT) throw FileError("remove", path, errno);
}

bool IsOpenToEveryone(const std::string& address) { return address == "0.0.0.0" || address == "0.0.0.0/0"; }

// Runs a file step for the container's site; a failure is logged in debug
// mode as "Error <doing> virtual host for <name>: <error>" and raised.
template <typename Step>
void SiteStep(const Config& config, std::string_view doing, const std::string& name, Step step) {
  try {
    step();
  } catch (const std::exception& error) {
    Debugf(config, "Error {} virtual host for {}: {}", doing, name, error.what());
    // The bare throw passes on the original exception with its type intact.
    throw;
  }
}

}  // namespace

std::string container_vhost::String() const {
  // Shared by the port 80 and port 443 hosts so both answer to the same names: container "c1" on
  // host "h.example" gets ServerName c1.h.example and alias c1.
  std::string names = fmt::format("\tServerName {}.{}\n\tServerAlias {}\n", container_name, server_name, container_name);
  std::string text = "<VirtualHost *:80>\n" + names +
                     "\tRewriteEngine On\n"
                     "\tRewriteCond %{HTTPS} !=on\n"
                     "\tRewriteRule ^(.*) https://%{SERVER_NAME}$1 [R,L,QSA]\n"
                     "</VirtualHost>\n"
                     "<VirtualHost *:443>\n" +
                     names;
  // Tested before the lists because empty lists write no Location block at all, which means
  // unrestricted; a closed site needs an explicit denial.
  if (closed) {
    text += "\t<Location \"/\">\n\t\tRequire all denied\n\t</Location>\n";
  } else if (!whitelist.empty() || !blacklist.empty()) {
    text += "\t<Location \"/\">\n\t\t<RequireAny>\n";
    if (!whitelist.empty()) text += fmt::format("\t\t\tRequire ip {}\n", fmt::join(whitelist, " "));
    if (!blacklist.empty()) text += fmt::format("\t\t\tRequire not ip {}\n", fmt::join(blacklist, " "));
    text += "\t\t</RequireAny>\n\t</Location>\n";
  }
  // Apache uses the first ProxyPass that matches, so the WebSocket path must stand before "/",
  // which would otherwise take it too.
  text += fmt::format(
      "\tProxyPreserveHost On\n"
      "\tProxyPass \"/amiserv/ws\" \"ws://{0}:20000\"\n"
      "\tProxyPassReverse \"/amiserv/ws\" \"ws://{0}:20000\"\n"
      "\tProxyPass \"/\" \"http://{0}/\"\n"
      "\tProxyPassReverse \"/\" \"http://{0}/\"\n",
      container_address);
  text +=
      "\tSSLEngine on\n"
      "\tSSLCertificateFile \"/etc/apache2/certs/pbx_cert.crt\"\n"
      "\tSSLCertificateKeyFile \"/etc/apache2/certs/pbx_key.key\"\n"
      "</VirtualHost>\n";
  return text;
}

std::string Apache::config_filename(const std::string& name) {
  return "/etc/apache2/sites-available/container-" + name + ".conf";
}

std::string Apache::symlink_filename(const std::string& name) {
  return "/etc/apache2/sites-enabled/container-" + name + ".conf";
}

std::vector<std::string> Apache::host_web_addresses() const {
  std::vector<std::string> addresses;
  for (const HostService& service : ListHostServices(db_)) {
    if (service.Web) addresses.push_back(service.Address);
  }
  return addresses;
}

void Apache::GenerateVirtualHost(const std::string& container_id) const {
  if (config_.Phony()) return;
  std::optional<Container> container = FetchContainer(db_, apps_, container_id);
  if (!container) return;
  generate_vhost(system_.FQDN(), *container, host_web_addresses());
}

void Apache::GenerateVirtualHosts() const {
  if (config_.Phony()) return;
  // The host name and host addresses are the same for every site, so they are read once before the
  // loop. An exception from one container ends the loop and leaves the later ones as they were.
  std::string host_name = system_.FQDN();
  std::vector<std::string> host_addresses = host_web_addresses();
  for (const Container& container : ListAllContainers(db_, apps_)) {
    generate_vhost(host_name, container, host_addresses);
  }
}

void Apache::generate_vhost(const std::string& host_name, const Container& container,
                            const std::vector<std::string>& host_web_addresses) const {
  if (config_.Phony()) return;
  RequireContainerName(container.name);
  // Apache refuses a proxy target without a host ("ProxyPass URL must be
  // absolute!"), and with it the host's whole configuration.
  if (!valid::IPv4Address(container.ip4_address)) {
    // Only the link goes; a site file written earlier stays on disk, disabled.
    DisableContainer(container.name);
    return;
  }
  std::vector<std::string> allowed;
  bool adopted = IsAdoptedContainer(db_, container.id);
  if (!adopted) allowed = ContainerWebAddresses(db_, container.id);
  // An empty list means unrestricted, so host addresses join only a list that already restricts;
  // added to an empty one they would shut everyone else out. With host list [H], a container list
  // [A] becomes [A, H], an empty one stays empty, and an adopted container gets [H].
  if (adopted || !allowed.empty()) allowed.insert(allowed.end(), host_web_addresses.begin(), host_web_addresses.end());
  // Must be decided before the next step, which also empties the list, but to mean the opposite:
  // open to everyone.
  bool closed = adopted && allowed.empty();
  if (std::any_of(allowed.begin(), allowed.end(), IsOpenToEveryone)) allowed.clear();
  container_vhost site{host_name, container.name, container.ip4_address, allowed, {}, closed};
  SiteStep(config_, "generating", container.name,
           [&] { WriteFile(host_.Path(config_filename(container.name)), site.String(), kFileMode); });
  // Reached only once the file is completely written; if writing raises, the previous file and
  // link stay in place.
  EnableContainer(container.name);
}

void Apache::EnableContainer(const std::string& name) const {
  if (config_.Phony()) return;
  DisableContainer(name);
  std::string link = host_.Path(symlink_filename(name));
  // Relative to the link's own directory, so it stays correct wherever host_.Path places the tree.
  std::string target = "../sites-available/container-" + name + ".conf";
  Debugf(config_, "Creating symlink {} -> {}\n", link, target);
  SiteStep(config_, "enabling", name, [&] {
    // The old link was just removed, so EEXIST means something else created one in between, which
    // is accepted.
    if (::symlink(target.c_str(), link.c_str()) != 0 && errno != EEXIST) throw FileError("symlink", link, errno);
  });
}

void Apache::DisableContainer(const std::string& name) const {
  if (config_.Phony()) return;
  // EnableContainer and RemoveContainer call this method before building paths of their own, so
  // this check covers them as well.
  RequireContainerName(name);
  SiteStep(config_, "disabling", name, [&] { RemoveIfPresent(host_.Path(symlink_filename(name))); });
}

void Apache::RemoveContainer(const std::string& name) const {
  if (config_.Phony()) return;
  DisableContainer(name);
  SiteStep(config_, "removing", name, [&] { RemoveIfPresent(host_.Path(config_filename(name))); });
}

void Apache::GenerateHostWhitelist() const {
  if (config_.Phony()) return;
  std::vector<std::string> addresses = host_web_addresses();
  std::string file = host_.Path(kHostWhitelistFile);
  if (addresses.empty()) {
    RemoveIfPresent(file);
    return;
  }
  std::string directory = host_.Path(kIncludesDirectory);
  // Creates the last directory level only; a missing parent raises.
  if (::mkdir(directory.c_str(), kDirectoryMode) != 0 && errno != EEXIST) throw FileError("mkdir", directory, errno);
  std::string text = "<Location \"/\">\n\t<RequireAny>\n";
  // One line per address inside RequireAny, so matching a single one is enough to be admitted.
  for (const std::string& address : addresses) text += fmt::format("\t\tRequire ip {}\n", address);
  text += "\t</RequireAny>\n</Location>\n";
  WriteFile(file, text, kFileMode);
}

void Apache::Apply() const {
  if (config_.Phony()) return;
  CountApply(reloads_, failures_, [&] { util_.Execute("/bin/systemctl", {"reload", "apache2"}); });
}

}  // namespace kx
