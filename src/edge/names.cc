/*
 * Turns a refusal by valid::ContainerName into an exception quoting the name.
 */
#include "edge/names.h"

#include "core/error.h"
#include "core/valid.h"

namespace kx {

void RequireContainerName(std::string_view name) {
  if (!valid::ContainerName(name)) throw NewError("Invalid container name \"{}\"", name);
}

}  // namespace kx
