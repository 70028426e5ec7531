// Global atom table: short texts shared by the user's programs (in place of the global
// atom table; the drive marks its mounted letters with it).
//
// The table is the file folders::runtime_dir()/atoms.table, changed under flock of
// atoms.lock and replaced by rename, so it is never seen half written. Each atom records
// which processes added it and how often; an atom lives while one of them runs and has
// not deleted it, so the atoms of a program that died (even by SIGKILL) are gone at the
// next look.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace platform::atoms {

using Atom = std::uint16_t;

// Adds name (1 to 255 bytes, compared without regard to case) for the calling process, or
// counts one more use of it, and returns its atom (0xC000 and up; the same in every
// program while it lives). 0 on a bad name or when the table cannot be written.
Atom add(std::string_view name);

// The atom of name, or 0 when no living program holds it.
Atom find(std::string_view name);

// Counts one use of atom less: the calling process's own use when it has one, else
// another holder's. The atom goes when no use is left. False when there is no such atom.
bool remove(Atom atom);

// The name of atom as first added, or empty.
std::string name(Atom atom);

}  // namespace platform::atoms
