// Validators shared by several parts of the daemon.
#pragma once

#include <string_view>

namespace kx::valid {

// A letter, then at most 63 letters, digits or hyphens, not ending with a
// hyphen; either case.
bool ContainerName(std::string_view name);

// A network interface name as the kernel takes it without quoting: 1 to 15
// letters, digits, '.', '_' or '-'.
bool InterfaceName(std::string_view name);

// An IPv4 address, optionally with a prefix length (host bits may be set);
// an IPv4-mapped IPv6 address counts as IPv4, any other IPv6 text does not.
bool IPAddress(std::string_view text);

// A single IPv4 address in dotted form, as a container's own address must
// be: no prefix length, no IPv6 form.
bool IPv4Address(std::string_view text);

}  // namespace kx::valid
