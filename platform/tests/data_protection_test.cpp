/*
 * Tests data_protection blobs and their key file. It covers round trips of empty, binary and large
 * texts and rejects any altered, shortened or extended blob and any blob made with another key. It
 * checks that the key file is private, made on first use and kept when damaged. It also checks
 * that processes making their first use at the same moment agree on one key.
 */
#include "platform/data_protection.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace dp = platform::data_protection;

namespace {

std::string file_content(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

}  // namespace

TEST(DataProtection, RoundTrip) {
  const std::string cases[] = {
      "",
      "secret",
      std::string("bin\0ary\xff\x00\x01", 10),
      std::string(100000, 'z'),
  };
  for (const auto& plain : cases) {
    auto blob = dp::protect(plain);
    ASSERT_TRUE(blob) << plain.size();
    // Every blob is 29 bytes longer than its text and starts with byte 1. For "secret" that is 6 +
    // 29 = 35 bytes.
    EXPECT_EQ(blob->size(), plain.size() + 29);
    EXPECT_EQ(blob->front(), '\x01');
    if (!plain.empty()) {
      // The plain text must not show up anywhere inside the blob.
      EXPECT_EQ(blob->find(plain), std::string::npos);
    }
    EXPECT_EQ(dp::unprotect(*blob), plain);
  }
  // A fresh nonce each time: the same text never gives the same blob.
  EXPECT_NE(dp::protect("secret"), dp::protect("secret"));
}

TEST(DataProtection, AnyChangedMissingOrAddedByteFails) {
  const auto blob = dp::protect("correct horse battery");
  ASSERT_TRUE(blob);
  for (size_t i = 0; i < blob->size(); ++i) {
    // Flips the lowest bit, then the highest bit, of every byte in turn, so the header, body and
    // tail are all covered.
    for (unsigned char flip : {0x01, 0x80}) {
      std::string bad = *blob;
      bad[i] = static_cast<char>(bad[i] ^ flip);
      EXPECT_EQ(dp::unprotect(bad), std::nullopt) << "byte " << i;
    }
  }
  // Every proper prefix, the empty string included, must fail, and so must the blob with one extra
  // byte on the end.
  for (size_t n = 0; n < blob->size(); ++n)
    EXPECT_EQ(dp::unprotect(blob->substr(0, n)), std::nullopt) << "length " << n;
  EXPECT_EQ(dp::unprotect(*blob + '\0'), std::nullopt);
}

TEST(DataProtection, BlobOfAnotherKeyFails) {
  const auto blob = dp::protect("token");
  ASSERT_TRUE(blob);
  const std::string first_key = file_content(dp::key_file());
  // With the key moved aside, the next protect makes a fresh key, and blobs made with the old key
  // no longer open.
  std::filesystem::rename(dp::key_file(), dp::key_file() + ".old");

  const auto other = dp::protect("token");  // makes a new key
  ASSERT_TRUE(other);
  EXPECT_NE(file_content(dp::key_file()), first_key);
  EXPECT_EQ(dp::unprotect(*blob), std::nullopt);
  EXPECT_EQ(dp::unprotect(*other), "token");

  const std::string k1(32, 'a'), k2(32, 'b');
  auto sealed = dp::protect_with(k1, "x");
  ASSERT_TRUE(sealed);
  EXPECT_EQ(dp::unprotect_with(k1, *sealed), "x");
  EXPECT_EQ(dp::unprotect_with(k2, *sealed), std::nullopt);
  // A 16-byte key is refused, while the 32-byte keys above are accepted.
  EXPECT_EQ(dp::protect_with(std::string(16, 'a'), "x"), std::nullopt);
}

TEST(DataProtection, KeyFileIsPrivateAndCreatedOnFirstUse) {
  // Expects no key file to exist yet, so the test must start with a configuration home that has
  // none.
  EXPECT_FALSE(std::filesystem::exists(dp::key_file()));
  ASSERT_TRUE(dp::protect("x"));
  struct stat st {};
  ASSERT_EQ(::stat(dp::key_file().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // The key is exactly 32 bytes, mode 0600, in the tarvik folder under XDG_CONFIG_HOME.
  EXPECT_EQ(st.st_size, 32);
  EXPECT_EQ(std::filesystem::path(dp::key_file()).parent_path(),
            std::filesystem::path(std::getenv("XDG_CONFIG_HOME")) / "tarvik");
}

TEST(DataProtection, DamagedKeyFileFailsAndIsKept) {
  std::filesystem::create_directories(std::filesystem::path(dp::key_file()).parent_path());
  // Five bytes is not a usable key. protect fails instead of replacing the file, and the file
  // keeps what was written.
  std::ofstream(dp::key_file()) << "short";
  EXPECT_EQ(dp::protect("x"), std::nullopt);
  EXPECT_EQ(file_content(dp::key_file()), "short");
}

TEST(DataProtection, KeyFileLoosenedByHandIsMadePrivateAgainOnNextUse) {
  const auto blob = dp::protect("x");
  ASSERT_TRUE(blob);
  ASSERT_EQ(::chmod(dp::key_file().c_str(), 0644), 0);
  // Unprotecting with a key file at 0644 still works and sets the mode back to 0600.
  EXPECT_EQ(dp::unprotect(*blob), "x") << "stored secrets stay readable";
  struct stat st {};
  ASSERT_EQ(::stat(dp::key_file().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

namespace {

// Children that wait on one pipe, then each protect a text; the parent reads the texts
// back with its own key.
void run_first_uses_together() {
  // Every child blocks reading go until the parent closes its write end, which releases all of
  // them as close to the same moment as possible.
  constexpr int kChildren = 6;
  int go[2];
  ASSERT_EQ(::pipe(go), 0);
  std::vector<std::pair<pid_t, int>> kids;
  for (int i = 0; i < kChildren; ++i) {
    int out[2];
    ASSERT_EQ(::pipe(out), 0);
    pid_t pid = ::fork();
    if (pid == 0) {
      ::close(go[1]);
      char c;
      (void)::read(go[0], &c, 1);
      auto blob = dp::protect("child " + std::to_string(i));
      if (blob) (void)::write(out[1], blob->data(), blob->size());
      ::_exit(blob ? 0 : 1);
    }
    ::close(out[1]);
    // The parent keeps only the read end of each child's pipe. Having closed its write end, it
    // sees end-of-file once the child exits.
    kids.emplace_back(pid, out[0]);
  }
  ::close(go[0]);
  ::close(go[1]);
  // Reads each child's whole blob, then its exit status. The parent's own unprotect must open
  // every blob, which holds only if all the children used the key the parent finds.
  for (int i = 0; i < kChildren; ++i) {
    auto [pid, fd] = kids[static_cast<size_t>(i)];
    std::string blob;
    char buf[256];
    ssize_t n;
    while ((n = ::read(fd, buf, sizeof buf)) > 0) blob.append(buf, static_cast<size_t>(n));
    ::close(fd);
    int status = 0;
    ::waitpid(pid, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    EXPECT_EQ(dp::unprotect(blob), "child " + std::to_string(i));
  }
  // No temporary files are left beside the key.
  int files = 0;
  // Counts the entries whose names start with protect.key. A count of one means only the key
  // remains, with no leftover temporary file.
  for (const auto& e : std::filesystem::directory_iterator(
           std::filesystem::path(dp::key_file()).parent_path()))
    files += e.path().filename().string().rfind("protect.key", 0) == 0;
  EXPECT_EQ(files, 1);
}

}  // namespace

// Processes that find no key at the same moment must all end up using one key, and none
// may take the key another just put in place for an unusable one. The race is narrow, so
// several first uses are run.
TEST(DataProtection, ConcurrentFirstUseAgreesOnOneKey) {
  for (int round = 0; round < 25; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    // Removing the key at the start of each round makes every child meet a first use.
    std::filesystem::remove(dp::key_file());
    run_first_uses_together();
    // Stops at the first round that fails, so one failure does not repeat across the remaining
    // rounds.
    if (HasFailure()) return;
  }
}
