// The name of a routine inside a loaded driver image. An image exports
// DriverEntry alone, so its other routines are found in the symbol table
// (.symtab) of the image's ELF file.
#pragma once

#include <string>

namespace mousesim {

// The routine at `address` in whatever image holds it, without its
// parameter list ("DecodeWheel"); "" when it is in no image or has no
// symbol.
std::string RoutineName(const void* address);

}  // namespace mousesim
