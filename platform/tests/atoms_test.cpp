// Global atoms shared between real programs (message_helper holds one).
#include "platform/atoms.h"
#include "helper_programs.h"

#include <gtest/gtest.h>

#include <csignal>

using namespace platform;
using namespace helper_test;

namespace {

class Atoms : public HelperPrograms {};

TEST_F(Atoms, AreSharedAndGoWithTheirHolder) {
  auto holder = start({"atom", "S=VelmoDrive", log("atom")});
  ASSERT_TRUE(eventually([&] { return lines_of(log("atom")).size() == 1; }));
  auto line = lines_of(log("atom"))[0];
  // The helper logs a single line with the atom's number from offset 5. Global atoms are expected
  // at 0xC000 or above.
  auto atom = static_cast<atoms::Atom>(std::stoul(line.substr(5)));
  ASSERT_GE(atom, 0xC000);

  // Lookup ignores letter case, so the lowercase name finds the holder's atom, while name() keeps
  // the holder's spelling.
  EXPECT_EQ(atoms::find("s=velmodrive"), atom);
  EXPECT_EQ(atoms::name(atom), "S=VelmoDrive");

  auto own = atoms::add("T=VelmoDrive");
  EXPECT_NE(own, 0);
  EXPECT_NE(own, atom);
  EXPECT_EQ(atoms::find("T=VelmoDrive"), own);
  EXPECT_TRUE(atoms::remove(own));
  EXPECT_EQ(atoms::find("T=VelmoDrive"), 0);
  EXPECT_FALSE(atoms::remove(own));

  // A use of our own beside the holder's: deleting ours leaves the holder's.
  EXPECT_EQ(atoms::add("S=VelmoDrive"), atom);
  // The removal succeeds, yet the atom stays because the holder's use of it still counts.
  EXPECT_TRUE(atoms::remove(atom));
  EXPECT_EQ(atoms::find("S=VelmoDrive"), atom);

  ::kill(holder, SIGKILL);
  ASSERT_TRUE(gone(holder));
  // Once the holder is killed, its use of the atom goes with it and the name no longer resolves.
  EXPECT_EQ(atoms::find("S=VelmoDrive"), 0);

  EXPECT_EQ(atoms::add(""), 0);
  // Empty names and 256-byte names are refused with 0, while tabs and newlines inside a name are
  // accepted.
  EXPECT_EQ(atoms::add(std::string(256, 'x')), 0);
  EXPECT_NE(atoms::add("odd name\twith\nbreaks"), 0);
  EXPECT_NE(atoms::find("ODD NAME\tWITH\nBREAKS"), 0);
}

}  // namespace
