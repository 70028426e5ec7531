// Freshness of what a mounted drive shows against the test service: a document changed
// on the service is read anew when it is looked up or opened 10 seconds or more after its
// listing, and a listing served in small pages keeps every item.
#include "drive/tests/drive_content_fixture.h"

#include <sys/stat.h>

namespace {

using drive_test::DriveContentTest;

class DriveFreshnessTest : public DriveContentTest {
 protected:
  size_t FileInfoRequests() { return Requests("getFileFullInfo"); }
  static std::int64_t SizeOf(const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 ? st.st_size : -1;
  }
};

TEST_F(DriveFreshnessTest, ADocumentChangedOnTheServiceIsReadFreshTenSecondsAfterItsListing) {
  if (HasFatalFailure()) return;
  // The kernel keeps names from the listing for a second, so the open comes without a
  // look-up; without its page cache every read shows what the drive answers.
  options->KernelFileCache = false;
  const int64_t doc = svc->files().create_file(alice.id, 0, "notes.txt", "old", "2023-01-01 10:00:00");
  auto& s = MountRecording("S:");
  const std::string m = s.MountFolder();
  ASSERT_EQ(ListNames(m), std::vector<std::string>{"notes.txt"});
  EXPECT_EQ(ReadFile(m + "/notes.txt"), "old");

  // Another user saves a new version: within 10 seconds of the listing the drive keeps
  // what it listed and asks nothing.
  ASSERT_TRUE(svc->files().write_content(doc, "new content"));
  clock->Advance(std::chrono::seconds(9));
  EXPECT_EQ(ReadFile(m + "/notes.txt"), "old");
  EXPECT_EQ(FileInfoRequests(), 0u);

  // From 10 seconds on, the open asks again and reads the new version.
  clock->Advance(std::chrono::seconds(1));
  EXPECT_EQ(ReadFile(m + "/notes.txt"), "new content");
  EXPECT_EQ(FileInfoRequests(), 1u);
  // Asked at most once in 10 seconds.
  ASSERT_TRUE(svc->files().write_content(doc, "third version!"));
  EXPECT_EQ(ReadFile(m + "/notes.txt"), "new content");
  EXPECT_EQ(FileInfoRequests(), 1u);
  clock->Advance(std::chrono::seconds(10));
  EXPECT_EQ(ReadFile(m + "/notes.txt"), "third version!");
  EXPECT_EQ(FileInfoRequests(), 2u);
}

TEST_F(DriveFreshnessTest, ALookUpOfADocumentAsksAgainAndOtherFilesAreNotAsked) {
  if (HasFatalFailure()) return;
  // Without the kernel's name cache every stat is a look-up of its name.
  options->KernelMetadataCache = false;
  const int64_t doc = svc->files().create_file(alice.id, 0, "Budget.XLSX", "12345", "2023-01-01 10:00:00");
  const int64_t bin = svc->files().create_file(alice.id, 0, "data.bin", "12345", "2023-01-01 10:00:00");
  auto& s = MountRecording("S:");
  const std::string m = s.MountFolder();
  ASSERT_EQ(ListNames(m).size(), 2u);
  ASSERT_TRUE(svc->files().write_content(doc, "1234567890"));
  ASSERT_TRUE(svc->files().write_content(bin, "1234567890"));

  clock->Advance(std::chrono::seconds(11));
  EXPECT_EQ(SizeOf(m + "/Budget.XLSX"), 10) << "a document (of the 19 extensions, any case)";
  EXPECT_EQ(SizeOf(m + "/data.bin"), 5) << "not a document: served from the listing";
  EXPECT_EQ(FileInfoRequests(), 1u);
  ASSERT_EQ(svc->log().entries_for("getFileFullInfo").size(), 1u);
  EXPECT_EQ(svc->log().entries_for("getFileFullInfo").front().arguments.at(0), std::to_string(doc));
}

TEST_F(DriveFreshnessTest, AListingInSmallPagesKeepsEveryItem) {
  if (HasFatalFailure()) return;
  // The service answers at most 300 items a page, whatever the drive asks for.
  auto spec = *svc->functions().find("getFolderContents");
  auto inner = spec.handler;
  spec.handler = [inner](testservice::FunctionCall& call, testservice::Reply& reply) {
    if (call.arguments.size() > 2) call.arguments[2] = "300";
    inner(call, reply);
  };
  svc->functions().add(spec);
  const int64_t big = svc->files().create_folder(alice.id, 0, "big");
  std::vector<std::string> names;
  for (int i = 0; i < 750; ++i) names.push_back("item" + std::to_string(1000 + i));
  ASSERT_EQ(svc->files().create_folders(alice.id, big, names).size(), 750u);
  auto& s = MountRecording("S:");
  const std::string m = s.MountFolder();

  EXPECT_EQ(ListNames(m + "/big"), names);
  std::vector<std::string> starts;
  for (const auto& e : svc->log().entries_for("getFolderContents"))
    if (!e.arguments.empty() && e.arguments[0] == std::to_string(big)) starts.push_back(e.arguments[1]);
  EXPECT_EQ(starts, (std::vector<std::string>{"0", "300", "600"}));

  // The next refresh merges a whole listing too: nothing is taken out.
  clock->Advance(std::chrono::seconds(options->FolderRefreshTimeout));
  EXPECT_EQ(ListNames(m + "/big"), names);
  struct stat st {};
  EXPECT_EQ(::stat((m + "/big/item1749").c_str(), &st), 0);
}

}  // namespace
