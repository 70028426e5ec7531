// Freshness of what a mounted drive shows against the test service: a document changed
// on the service is read anew when it is looked up or opened 10 seconds or more after its
// listing (its folder's listing is taken again, once for all documents waiting), and a
// listing served in small pages keeps every item.
#include "drive/tests/drive_content_fixture.h"

#include <atomic>
#include <sys/stat.h>
#include <thread>

namespace {

using drive_test::DriveContentTest;

class DriveFreshnessTest : public DriveContentTest {
 protected:
  size_t FileInfoRequests() { return Requests("getFileFullInfo"); }
  // Listings of the folder with remote id Folder.
  size_t ListingsOf(int64_t Folder) {
    size_t count = 0;
    for (const auto& e : svc->log().entries_for("getFolderContents"))
      if (!e.arguments.empty() && e.arguments[0] == std::to_string(Folder)) ++count;
    return count;
  }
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
  const size_t listed = ListingsOf(0);

  // Another user saves a new version: within 10 seconds of the listing the drive keeps
  // what it listed and asks nothing.
  ASSERT_TRUE(svc->files().write_content(doc, "new content"));
  clock->Advance(std::chrono::seconds(9));
  EXPECT_EQ(ReadFile(m + "/notes.txt"), "old");
  EXPECT_EQ(ListingsOf(0), listed);

  // From 10 seconds on, the open asks again and reads the new version.
  clock->Advance(std::chrono::seconds(1));
  EXPECT_EQ(ReadFile(m + "/notes.txt"), "new content");
  EXPECT_EQ(ListingsOf(0), listed + 1);
  // Asked at most once in 10 seconds.
  ASSERT_TRUE(svc->files().write_content(doc, "third version!"));
  EXPECT_EQ(ReadFile(m + "/notes.txt"), "new content");
  EXPECT_EQ(ListingsOf(0), listed + 1);
  clock->Advance(std::chrono::seconds(10));
  EXPECT_EQ(ReadFile(m + "/notes.txt"), "third version!");
  EXPECT_EQ(ListingsOf(0), listed + 2);
  EXPECT_EQ(FileInfoRequests(), 0u) << "the folder's listing answers for the document";
}

TEST_F(DriveFreshnessTest, DocumentsOfAFolderAreCheckedAgainByOneListing) {
  if (HasFatalFailure()) return;
  options->KernelFileCache = false;
  const int64_t folder = svc->files().create_folder(alice.id, 0, "Docs");
  constexpr int kDocs = 24;
  std::vector<int64_t> ids;
  for (int i = 0; i < kDocs; ++i)
    ids.push_back(svc->files().create_file(alice.id, folder, "d" + std::to_string(i) + ".txt", "old " + std::to_string(i),
                                           "2023-01-01 10:00:00"));
  auto& s = MountRecording("S:");
  const std::string m = s.MountFolder() + "/Docs";
  ASSERT_EQ(ListNames(m).size(), size_t(kDocs));
  for (int i = 0; i < kDocs; ++i) ASSERT_EQ(ReadFile(m + "/d" + std::to_string(i) + ".txt"), "old " + std::to_string(i));
  const size_t listed = ListingsOf(folder);

  // Every document is due again, and one changed on the service. Read all at once while
  // the service is slow to answer: the documents waiting take the one listing's answer.
  ASSERT_TRUE(svc->files().write_content(ids[7], "changed elsewhere"));
  clock->Advance(std::chrono::seconds(11));
  auto conditions = svc->conditions();
  conditions.latency = std::chrono::milliseconds(300);
  svc->set_conditions(conditions);
  std::vector<std::optional<std::string>> read(kDocs);
  {
    std::vector<std::thread> readers;
    for (int i = 0; i < kDocs; ++i)
      readers.emplace_back([&, i] { read[size_t(i)] = ReadFile(m + "/d" + std::to_string(i) + ".txt"); });
    for (auto& r : readers) r.join();
  }
  for (int i = 0; i < kDocs; ++i)
    EXPECT_EQ(read[size_t(i)], i == 7 ? std::string("changed elsewhere") : "old " + std::to_string(i)) << i;
  EXPECT_EQ(ListingsOf(folder), listed + 1);
  EXPECT_EQ(FileInfoRequests(), 0u);

  // The rule of freshness holds on: 10 seconds later the next look asks again.
  ASSERT_TRUE(svc->files().write_content(ids[3], "changed again"));
  EXPECT_EQ(ReadFile(m + "/d3.txt"), "old 3");
  clock->Advance(std::chrono::seconds(10));
  EXPECT_EQ(ReadFile(m + "/d3.txt"), "changed again");
  EXPECT_EQ(ListingsOf(folder), listed + 2);
}

TEST_F(DriveFreshnessTest, ADocumentDeletedOnTheServiceIsNotOpenedFromTheCache) {
  if (HasFatalFailure()) return;
  // The kernel keeps the name for a second: the open comes without a look-up.
  const int64_t doc = svc->files().create_file(alice.id, 0, "gone.txt", "bytes");
  auto& s = MountRecording("S:");
  const std::string m = s.MountFolder();
  ASSERT_EQ(ReadFile(m + "/gone.txt"), "bytes");
  ASSERT_TRUE(svc->files().remove(doc));
  clock->Advance(std::chrono::seconds(11));
  int error = 0;
  EXPECT_FALSE(ReadFile(m + "/gone.txt", &error));
  EXPECT_EQ(error, ENOENT);
}

TEST_F(DriveFreshnessTest, ADocumentDeletedOnTheServiceIsNotOpenedBesideAHandleStillOpen) {
  if (HasFatalFailure()) return;
  // A new open of a name joins a handle still open on it, as it joins one whose release the
  // kernel has not sent yet: it too must find the document gone. Without the kernel's page
  // cache the held handle's reads reach the drive.
  options->KernelFileCache = false;
  const int64_t doc = svc->files().create_file(alice.id, 0, "held.txt", "bytes");
  auto& s = MountRecording("S:");
  const std::string m = s.MountFolder();
  const int held = ::open((m + "/held.txt").c_str(), O_RDONLY);
  ASSERT_GE(held, 0);
  char buffer[16];
  EXPECT_EQ(::pread(held, buffer, sizeof buffer, 0), 5);
  ASSERT_TRUE(svc->files().remove(doc));
  clock->Advance(std::chrono::seconds(11));
  int error = 0;
  EXPECT_FALSE(ReadFile(m + "/held.txt", &error));
  EXPECT_EQ(error, ENOENT);
  // The handle opened before keeps reading what it had.
  EXPECT_EQ(::pread(held, buffer, sizeof buffer, 0), 5);
  EXPECT_EQ(std::string(buffer, 5), "bytes");
  ::close(held);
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

  const size_t listed = ListingsOf(0);

  clock->Advance(std::chrono::seconds(11));
  EXPECT_EQ(SizeOf(m + "/data.bin"), 5) << "not a document: served from the listing";
  EXPECT_EQ(ListingsOf(0), listed) << "not a document: nothing asked";
  EXPECT_EQ(SizeOf(m + "/Budget.XLSX"), 10) << "a document (of the 19 extensions, any case)";
  EXPECT_EQ(ListingsOf(0), listed + 1);
  (void)doc;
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
  // Each later page begins with the item that ended the page before.
  EXPECT_EQ(starts, (std::vector<std::string>{"0", "299", "598"}));

  // The next refresh merges a whole listing too: nothing is taken out.
  clock->Advance(std::chrono::seconds(options->FolderRefreshTimeout));
  EXPECT_EQ(ListNames(m + "/big"), names);
  struct stat st {};
  EXPECT_EQ(::stat((m + "/big/item1749").c_str(), &st), 0);
}

}  // namespace
