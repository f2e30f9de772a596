// Container names end up in chain names, rule comments and file paths of the
// host's edge; a name that is not a plain container name could change what
// those rules and paths mean, so the writers refuse it before writing.
#pragma once

#include <string_view>

namespace kx {

// Raises "Invalid container name \"<name>\"" unless the name is one that
// valid::ContainerName accepts.
void RequireContainerName(std::string_view name);

}  // namespace kx
