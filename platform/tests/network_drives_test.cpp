// Network drives without a server: network paths as addresses, remembered connections,
// the letter checks of add_connection, and the helper runner; generic credentials.
#include "platform/generic_credentials.h"
#include "platform/network_drives.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <thread>

namespace nd = platform::network_drives;
namespace fs = std::filesystem;

namespace {

class CountingMapper : public nd::Mapper {
 public:
  int mounts = 0;
  int result = nd::kNoError;
  int mount(const std::string&, const std::string&, const std::string&, const std::string&,
            std::stop_token) override {
    ++mounts;
    return result;
  }
  int unmount(const std::string&) override { return nd::kNoError; }
};

}  // namespace

TEST(NetworkDrives, NetworkPathsAsAddresses) {
  struct Case {
    const char* path;
    const char* want;  // "" for none
  } cases[] = {
      {"\\\\webdav.tarvik.example@SSL\\DavWWWRoot", "https://webdav.tarvik.example/"},
      {"\\\\127.0.0.1:8080\\webdav\\DavWWWRoot", "http://127.0.0.1:8080/webdav/"},
      {"\\\\h@SSL@444\\a\\b", "https://h:444/a/b/"},
      {"\\\\h@8080\\davwwwroot", "http://h:8080/"},
      {"\\\\h\\\\a\\", "http://h/a/"},
      {"webdav.tarvik.example", ""},
      {"\\\\", ""},
      {"\\\\@SSL\\x", ""},
      {"\\\\h/evil\\x", ""},
      {"\\\\h?q\\x", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(nd::url_from_network_path(c.path).value_or(""), c.want) << c.path;
}

TEST(NetworkDrives, RememberedConnectionsAndLetters) {
  const std::string root = std::string(std::getenv("VELMO_TEST_ROOT")) + "/drives";
  auto mapper = std::make_shared<CountingMapper>();
  nd::set_mapper(mapper);

  EXPECT_EQ(nd::add_connection(root, '1', "\\\\h\\x", "", ""), nd::kErrorBadDevice);
  EXPECT_EQ(nd::add_connection(root, 'k', "not a path", "", ""), nd::kErrorBadNetName);
  EXPECT_EQ(mapper->mounts, 0);

  // A failed mount remembers nothing.
  mapper->result = nd::kErrorInvalidPassword;
  EXPECT_EQ(nd::add_connection(root, 'k', "\\\\h\\x", "u", "p"), nd::kErrorInvalidPassword);
  std::string remote;
  EXPECT_EQ(nd::get_connection(root, 'K', remote), nd::kErrorNotConnected);

  // A mount that "worked" (nothing is mounted here) is remembered, upper-case letter.
  mapper->result = nd::kNoError;
  EXPECT_EQ(nd::add_connection(root, 'k', "\\\\h\\x", "u", "p"), nd::kNoError);
  auto record = nd::remembered('K');
  ASSERT_TRUE(record);
  EXPECT_EQ(record->letter, 'K');
  EXPECT_EQ(record->remote_name, "\\\\h\\x");
  EXPECT_EQ(record->user, "u");
  EXPECT_EQ(nd::get_connection(root, 'k', remote), nd::kErrorConnectionUnavail);
  EXPECT_EQ(remote, "\\\\h\\x");
  EXPECT_TRUE(fs::is_directory(nd::drive_folder(root, 'k')));
  EXPECT_EQ(nd::drive_folder(root, 'k'), root + "/K");
  EXPECT_TRUE(nd::letters_in_use(root).empty());  // the folder is no mount point

  EXPECT_EQ(nd::cancel_connection(root, 'K', true), nd::kNoError);
  EXPECT_FALSE(nd::remembered('K'));
  nd::set_mapper(nullptr);

  EXPECT_TRUE(nd::is_mount_point("/"));
  EXPECT_TRUE(nd::is_mount_point("/proc"));
  EXPECT_FALSE(nd::is_mount_point(root));
  EXPECT_TRUE(nd::folder_accessible(root));
  EXPECT_FALSE(nd::folder_accessible(root + "/missing"));
}

TEST(NetworkDrives, HelperGetsItsInputAndIsBounded) {
  std::string output;
  EXPECT_EQ(nd::run_with_input({"/bin/sh", "-c", "read a; read b; echo \"$b-$a\"; exit 3"}, "one\ntwo\n",
                               std::chrono::seconds(10), &output),
            3);
  EXPECT_EQ(output, "two-one\n");
  // A helper that never ends is ended at the time-out.
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(nd::run_with_input({"/bin/sleep", "30"}, "", std::chrono::milliseconds(300), &output), -1);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(20));
  // One that ends without reading its input does not end us.
  EXPECT_EQ(nd::run_with_input({"/bin/true"}, std::string(1 << 20, 'x'), std::chrono::seconds(10)), 0);
  EXPECT_EQ(nd::run_with_input({"/no/such/program"}, "", std::chrono::seconds(1)), -1);
}

TEST(NetworkDrives, AStopRequestEndsTheHelperAndTheConnection) {
  std::stop_source stop;
  std::thread stopper([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    stop.request_stop();
  });
  std::string output;
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(nd::run_with_input({"/bin/sleep", "60"}, "", std::chrono::seconds(60), &output, stop.get_token()), -1);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(20)) << "not waited out";
  stopper.join();
  // A connection asked for after the stop is not tried.
  auto mapper = std::make_shared<CountingMapper>();
  nd::set_mapper(mapper);
  const std::string root = std::string(std::getenv("VELMO_TEST_ROOT")) + "/stopped";
  EXPECT_EQ(nd::add_connection(root, 'k', "\\\\h\\x", "u", "p", stop.get_token()), nd::kErrorCancelled);
  EXPECT_EQ(mapper->mounts, 0);
  nd::set_mapper(nullptr);
}

TEST(GenericCredentials, SealedPerTarget) {
  using platform::credentials::GenericCredential;
  EXPECT_TRUE(platform::credentials::write_generic("a.example", {"alice", "pw:with\nodd bytes"}));
  EXPECT_TRUE(platform::credentials::write_generic("b.example", {"bob", ""}));
  auto a = platform::credentials::read_generic("a.example");
  ASSERT_TRUE(a);
  EXPECT_EQ(a->user, "alice");
  EXPECT_EQ(a->password, "pw:with\nodd bytes");
  EXPECT_EQ(platform::credentials::read_generic("b.example")->user, "bob");
  EXPECT_FALSE(platform::credentials::read_generic("c.example"));
  EXPECT_FALSE(platform::credentials::write_generic("", {"x", "y"}));
  EXPECT_TRUE(platform::credentials::delete_generic("a.example"));
  EXPECT_FALSE(platform::credentials::read_generic("a.example"));
  EXPECT_FALSE(platform::credentials::delete_generic("a.example"));
}

// The user name and the password are sealed as one text split at the first NUL: a user
// name holding one would read back cut there, its tail taken for the password. Such a
// name is refused and the credential stored before it stays whole.
TEST(GenericCredentials, AUserNameHoldingANulIsRefusedAndKeepsTheStoredOne) {
  namespace cred = platform::credentials;
  ASSERT_TRUE(cred::write_generic("n.example", {"carol", "first"}));
  const std::string with_nul("car\0ol", 6);
  EXPECT_FALSE(cred::write_generic("n.example", {with_nul, "second"}));
  EXPECT_FALSE(cred::write_generic("m.example", {std::string(1, '\0'), "pw"}));
  auto kept = cred::read_generic("n.example");
  ASSERT_TRUE(kept);
  EXPECT_EQ(kept->user, "carol");
  EXPECT_EQ(kept->password, "first");
  EXPECT_FALSE(cred::read_generic("m.example"));
  // A NUL in the password is no split point: everything after the first NUL is password.
  const std::string password_with_nul("pa\0ss", 5);
  ASSERT_TRUE(cred::write_generic("p.example", {"dave", password_with_nul}));
  EXPECT_EQ(cred::read_generic("p.example")->password, password_with_nul);
}
