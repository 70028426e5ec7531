// A mounted drive of the suite for the add-ins' tests: an in-memory drive on the
// file-system kit, mounted as the drive program mounts one (fsname "S:;Velmo;<share>",
// type fuse.VelmoFS), with or without the drive atom.
#pragma once

#include "platform/atoms.h"
#include "platform/fskit.h"
#include "platform/tests/memory_provider.h"
#include "platform/tests/process_test_support.h"

#include <string>

namespace fake_host {

class TestDrive {
 public:
  explicit TestDrive(std::string Letter = "S") : FLetter(std::move(Letter)) {
    FFolder = process_test::test_root() + "/Velmo Drives/" + FLetter;
  }
  ~TestDrive() {
    if (FAtom) platform::atoms::remove(FAtom);
    Kit.unmount();
  }

  void Mount() {
    platform::fskit::MountOptions options;
    options.mount_folder = FFolder;
    options.fs_name = FLetter + ":;Velmo;test-" + FLetter;
    Kit.mount(options);
  }
  // The atom the drive program adds for a mounted drive.
  void Mark() { FAtom = platform::atoms::add(FLetter + ":=VelmoDrive"); }

  // The local path of a drive path given with "/" ("/Docs/a.docx").
  std::string Local(const std::string& DrivePath) const { return FFolder + DrivePath; }
  // The provider's name of it ("\Docs\a.docx").
  static std::string Inner(std::string DrivePath) {
    for (char& c : DrivePath)
      if (c == '/') c = '\\';
    return DrivePath;
  }

  fskit_test::MemoryProvider Provider;
  platform::fskit::FileSystem Kit{Provider};

 private:
  std::string FLetter;
  std::string FFolder;
  platform::atoms::Atom FAtom = 0;
};

}  // namespace fake_host
