// Validators shared by several parts of the daemon.
#pragma once

#include <string_view>

namespace kx::valid {

// A letter, then at most 63 letters, digits or hyphens, not ending with a
// hyphen; either case.
bool ContainerName(std::string_view name);

// A snapshot's name, and so a part of the export file's name: 1 to 63
// letters, digits, '.', '_' or '-', beginning with a letter or digit. LXD
// refuses '/' and a few others; a name that needs no quoting and cannot
// climb out of a directory keeps to what every tool takes.
bool SnapshotName(std::string_view name);

// A network interface name as the kernel takes it without quoting: 1 to 15
// letters, digits, '.', '_' or '-'.
bool InterfaceName(std::string_view name);

// An IPv4 address, an IPv4 network with a prefix length from 1 to 32 (host
// bits may be set: Apache and iptables both read them as the network), or
// exactly 0.0.0.0/0 for everyone. No IPv6 form, mapped IPv4 included: the
// host's Apache and iptables refuse them in the places these addresses go.
bool IPAddress(std::string_view text);

// A single IPv4 address in dotted form, as a container's own address must
// be: no prefix length, no IPv6 form.
bool IPv4Address(std::string_view text);

}  // namespace kx::valid
