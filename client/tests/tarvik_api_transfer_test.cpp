// Downloads and uploads against the local test service over loopback: content checked by
// hash, parts and their ranges, resume, retries, faults, notices and the byte-rate limit.
#include "client/qxutils.h"
#include "client/tarvik_api.h"
#include "client/tarvik_api_methods.h"
#include "client/tarvik_api_settings.h"
#include "client/tarvik_api_transfers.h"
#include "client/tests/service_test_fixture.h"
#include "client/tests/tarvik_test_support.h"
#include "platform/messages.h"
#include "platform/scripted_prompts.h"
#include "platform/tests/process_test_support.h"
#include "testservice/test_service.h"

#include <QCoreApplication>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <random>
#include <sstream>
#include <thread>

#include <fcntl.h>
#include <unistd.h>

using namespace std::chrono_literals;
using testservice::Fault;
using tarvik_test::PointAt;
using tarvik_test::TestDir;

namespace {

namespace fs = std::filesystem;
const auto HKCU = platform::Registry::CurrentUser;

std::string random_bytes(size_t size, unsigned seed) {
  std::mt19937 gen(seed);
  std::string out(size, '\0');
  for (char& c : out) c = char(gen() & 0xFF);
  return out;
}

void write_file(const fs::path& path, const std::string& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << bytes;
}

class Transfers : public tarvik_test::ServiceTest {
 protected:
  void SetUp() override {
    StartService({});
    if (HasFatalFailure()) return;
    folder = svc->files().create_folder(alice.id, 0, "Docs");
    local = TestDir("local");
  }

  // Several streams for files of at least `smallest` bytes, in `parts` parts.
  void AllowMultiStreamDownload(std::int64_t smallest, std::uint32_t parts) {
    auto s = LockSession();
    s->MultiStreamDownload = true;
    s->MultiStreamDownloadSize = smallest;
    s->MultiStreamDownloadCount = parts;
  }

  std::int64_t AddFile(const std::string& name, const std::string& content) {
    return svc->files().create_file(alice.id, folder, name, content);
  }

  std::string Stored(std::int64_t id) { return process_test::read_file(svc->files().content_path(id)); }

  // Makes the pause after each part's start wait until that part's request has reached
  // the service, so the parts ask in order, and records how many had asked at each such
  // pause. AtPause (pause index) runs after that wait. Clears the request log.
  void WatchPartStarts(std::function<void(size_t)> AtPause = {}) {
    svc->log().clear();
    part_starts.clear();
    clock->OnPause = [this, AtPause](std::chrono::milliseconds rule) {
      if (rule != 1000ms) return;
      const size_t pause = part_starts.size();
      for (int i = 0; i < 2500 && Gets().size() < pause + 1; ++i)
        std::this_thread::sleep_for(2ms);
      part_starts.push_back(Gets().size());
      if (AtPause) AtPause(pause);
    };
  }

  std::vector<testservice::LoggedRequest> Gets() {
    std::vector<testservice::LoggedRequest> out;
    for (const auto& e : svc->log().entries_for("GetFile"))
      if (e.method == "GET") out.push_back(e);
    return out;
  }

  std::int64_t folder = 0;
  fs::path local;
  std::vector<size_t> part_starts;  // written by the pausing worker, read after the call
};

// ---- Downloads -----------------------------------------------------------------------------

TEST_F(Transfers, OneStreamDownloadWritesTheContentAndCountsProgress) {
  const std::string content = random_bytes(3 * 1024 * 1024 + 17, 1);
  const auto id = AddFile("big.bin", content);
  TTarvik t;
  std::int64_t progress = 0;
  const fs::path target = local / "sub" / "big.bin";  // the folder is created
  ASSERT_TRUE(t.ExecuteFunction(ssGetFile, {std::to_string(id), "", "0"}, target, &progress))
      << t.LastStatus();
  EXPECT_EQ(MD5Hex(process_test::read_file(target)), MD5Hex(content));
  EXPECT_EQ(progress, std::int64_t(content.size()));
  ASSERT_EQ(Gets().size(), 1u);
  EXPECT_EQ(Gets()[0].header("Range"), "");
}

TEST_F(Transfers, MultiStreamDownloadFetchesRangesAndTheLastPartTakesTheRemainder) {
  const std::string content = random_bytes(4 * 300000 + 3, 2);
  const auto id = AddFile("parts.bin", content);
  TTarvik t;  // loads the settings; the test's go over them
  AllowMultiStreamDownload(1000000, 4);
  std::int64_t progress = 0;
  const fs::path target = local / "parts.bin";
  WatchPartStarts();
  ASSERT_TRUE(t.ExecuteFunction(ssGetFile, {std::to_string(id), "", "1"}, target, &progress))
      << t.LastStatus();
  // Part k starts, then a second passes, then part k + 1 starts; the last start is
  // followed by its second too.
  EXPECT_EQ(part_starts, (std::vector<size_t>{1, 2, 3, 4}));
  EXPECT_EQ(MD5Hex(process_test::read_file(target)), MD5Hex(content));
  EXPECT_EQ(fs::file_size(target), content.size());
  EXPECT_EQ(progress, std::int64_t(content.size()));
  std::vector<std::string> ranges;
  for (const auto& g : Gets()) ranges.push_back(g.header("Range"));
  std::sort(ranges.begin(), ranges.end());
  EXPECT_EQ(ranges, (std::vector<std::string>{"bytes=0-299999", "bytes=300000-599999",
                                              "bytes=600000-899999", "bytes=900000-1200002"}));
  EXPECT_EQ(svc->log().entries_for("GetFile").front().method, "HEAD");
}

TEST_F(Transfers, OneStreamWhenTheServerOrTheSizeDoesNotCallForParts) {
  struct Case {
    std::string optimal;
    std::int64_t smallest;
    std::string allow;
  } cases[] = {{"0", 1000, "1"}, {"", 1000, "1"}, {"1", 2000001, "1"}, {"1", 1000, "0"}};
  const std::string content = random_bytes(2000000, 3);
  const auto id = AddFile("one.bin", content);
  for (const Case& c : cases) {
    svc->log().clear();
    svc->set_range_optimal(c.optimal);
    TTarvik t;
    AllowMultiStreamDownload(c.smallest, 4);
    const fs::path target = local / "one.bin";
    ASSERT_TRUE(t.ExecuteFunction(ssGetFile, {std::to_string(id), "", c.allow}, target));
    EXPECT_EQ(process_test::read_file(target), content);
    ASSERT_EQ(Gets().size(), 1u) << c.optimal << " " << c.smallest;
    EXPECT_EQ(Gets()[0].header("Range"), "");
  }
}

// A request the server refuses leaves the existing target file exactly as it was.
TEST_F(Transfers, AFailedRequestNeverTouchesTheTargetFile) {
  const auto id = AddFile("keep.bin", random_bytes(2000000, 4));
  for (bool multi : {false, true}) {
    svc->faults().clear();
    TTarvik t;
    if (multi) AllowMultiStreamDownload(1000, 4);
    svc->faults().add("GetFile", {Fault::status(404)}, "GET");
    const fs::path target = local / "keep.bin";
    write_file(target, "precious local content");
    EXPECT_FALSE(t.ExecuteFunction(ssGetFile, {std::to_string(id), "", "1"}, target));
    EXPECT_EQ(process_test::read_file(target), "precious local content") << multi;
  }
}

// A 200 answer that is the service's failure document in place of the file is no
// download: the local copy keeps its bytes, no new file appears, and the call fails with
// the server's message. An expired token in such an answer is taken anew and the
// download repeated.
TEST_F(Transfers, AnErrorAnswerInPlaceOfTheFileLeavesTheLocalCopy) {
  const std::string content = random_bytes(2000000, 11);
  const auto id = AddFile("doc.bin", content);
  struct Case {
    const char* name;
    bool multi;
    bool existing;
    std::string status;  // the answer's status element
    bool result;
  } cases[] = {
      {"one stream over a local copy", false, true, "error", false},
      {"one stream, no local copy", false, false, "error", false},
      {"a part over a local copy", true, true, "error", false},
      {"a part, no local copy", true, false, "error", false},
      {"one stream, expired token", false, true, "login_token_expired", true},
      {"a part, expired token", true, true, "login_token_expired", true},
  };
  for (const Case& c : cases) {
    svc->faults().clear();
    TTarvik t;
    if (c.multi) AllowMultiStreamDownload(1000, 4);
    svc->faults().add("GetFile", {Fault::api_error(c.status, "The file is not available now.")}, "GET");
    const fs::path target = local / "doc.bin";
    fs::remove(target);
    if (c.existing) write_file(target, "precious local content");
    const bool ok = t.DownloadFile(std::to_string(id), target, "", false, laNone, c.multi);
    EXPECT_EQ(ok, c.result) << c.name << ": " << t.LastStatus();
    if (c.result) {
      EXPECT_EQ(MD5Hex(process_test::read_file(target)), MD5Hex(content)) << c.name;
      continue;
    }
    EXPECT_EQ(t.LastStatus(), "The file is not available now.") << c.name;
    EXPECT_EQ(t.LastResult(), rtAPIError) << c.name;
    if (c.existing) EXPECT_EQ(process_test::read_file(target), "precious local content") << c.name;
    else EXPECT_FALSE(fs::exists(target)) << c.name;
    EXPECT_EQ(std::distance(fs::directory_iterator(local), fs::directory_iterator()), c.existing ? 1 : 0)
        << c.name << ": nothing is left beside the file";
  }
}

// Content is content whatever it looks like: an XML document downloads also when the
// server labels it as XML, and also when it reads like an answer of the service, unless
// the answer is labelled XML and reports a failure.
TEST_F(Transfers, AnXmlDocumentStillDownloads) {
  std::string catalog = "<?xml version=\"1.0\"?>\n<catalog>";
  while (catalog.size() < 200000) catalog += "<item status=\"error\">entry</item>";
  catalog += "</catalog>\n";
  struct Case {
    const char* name;
    std::string content;
    std::string type;  // served as; "" as the service serves files
  } cases[] = {
      {"a note labelled XML", "<?xml version=\"1.0\"?><note><to>x</to></note>", "text/xml"},
      {"an ok answer as content", "<response><status>ok</status><statusmessage>Success</statusmessage></response>",
       "application/xml; charset=utf-8"},
      {"a failure answer as plain content",
       "<response><status>error</status><statusmessage>Nope</statusmessage></response>", ""},
      {"a large document labelled XML", catalog, "text/xml"},
      {"a feed", "<?xml version=\"1.0\"?><feed><status>error</status></feed>", "application/atom+xml"},
  };
  for (bool multi : {false, true}) {
    for (const Case& c : cases) {
      const auto id = AddFile("data.xml", c.content);
      svc->faults().clear();
      if (!c.type.empty()) svc->faults().add("GetFile", {Fault::content_type(c.type)}, "GET");
      TTarvik t;
      if (multi) AllowMultiStreamDownload(1000, 2);
      const fs::path target = local / "data.xml";
      write_file(target, "older local content");
      EXPECT_TRUE(t.DownloadFile(std::to_string(id), target, "", false, laNone, multi))
          << c.name << ": " << t.LastStatus();
      EXPECT_EQ(process_test::read_file(target), c.content) << c.name << " " << multi;
      svc->files().remove(id);
    }
  }
}

// A download over an existing local file replaces it only when the whole file arrived:
// a cut body, in one stream or in parts, and a cancelled download leave the local copy as
// it was; a complete one replaces it and keeps its permissions, writable.
TEST_F(Transfers, OnlyAWholeDownloadReplacesALocalFile) {
  const std::string content = random_bytes(3000000, 12);
  const auto id = AddFile("keep.bin", content);
  struct Case {
    const char* name;
    std::uint32_t parts;  // 0: one stream
    std::vector<Fault> faults;
    bool cancel;  // stop the client once the stalled answer has begun
    bool result;
  } cases[] = {
      {"one stream cut", 0, {Fault::cut_body(700000)}, false, false},
      {"part cut", 3, {Fault::pass(), Fault::cut_body(300000)}, false, false},
      {"one stream cancelled", 0, {Fault::stall_body(700000, 20s)}, true, false},
      {"whole", 0, {}, false, true},
      {"whole in parts", 3, {}, false, true},
  };
  for (const Case& c : cases) {
    TTarvik t;
    if (c.parts) AllowMultiStreamDownload(1000, c.parts);
    svc->faults().clear();
    if (!c.faults.empty()) svc->faults().add("GetFile", c.faults, "GET");
    const fs::path target = local / "keep.bin";
    write_file(target, "precious local content");
    fs::permissions(target, fs::perms::owner_read | fs::perms::group_read);
    std::thread stopper;
    if (c.cancel)
      stopper = std::thread([&] {
        // Stop as a button would, on the thread that waits for the call.
        for (int i = 0; i < 5000 && t.DoneSize() == 0; ++i) std::this_thread::sleep_for(2ms);
        QMetaObject::invokeMethod(QCoreApplication::instance(), [&t] { t.Stop(); }, Qt::QueuedConnection);
      });
    EXPECT_EQ(t.ExecuteFunction(ssGetFile, {std::to_string(id), "", "1"}, target), c.result)
        << c.name << ": " << t.LastStatus();
    if (stopper.joinable()) stopper.join();
    svc->release_stalls();
    if (c.result) {
      EXPECT_EQ(MD5Hex(process_test::read_file(target)), MD5Hex(content)) << c.name;
      EXPECT_EQ(fs::status(target).permissions(),
                fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read)
          << c.name;
    } else {
      const std::string left = process_test::read_file(target);
      EXPECT_TRUE(left == "precious local content") << c.name << ": " << left.size() << " bytes";
    }
    EXPECT_EQ(std::distance(fs::directory_iterator(local), fs::directory_iterator()), 1)
        << c.name << ": nothing is left beside the file";
    fs::permissions(target, fs::perms::owner_all);
  }
}

TEST_F(Transfers, ProviderErrorHeadersBecomeTheStatus) {
  struct Case {
    int code;
    std::string header;
    std::string status;
    TResultType result;
  } cases[] = {
      {404, "X-PROVIDER-DOWNLOAD-ERROR", "Storage provider response: Bucket gone", rtAPIError},
      {404, "X-JVQ-DOWNLOAD-ERROR", "Bucket gone", rtAPIError},
      {401, "X-PROVIDER-DOWNLOAD-ERROR", "Storage provider response: Bucket gone", rtAPIError},
      {401, "X-JVQ-DOWNLOAD-ERROR", "Unauthorized", rtNeedPassword},
  };
  const auto id = AddFile("p.bin", "data");
  for (const Case& c : cases) {
    svc->faults().add("GetFile", {Fault::provider_error(c.code, "Bucket gone", c.header)});
    TTarvik t;
    EXPECT_FALSE(t.ExecuteFunction(ssGetFile, {std::to_string(id), "", "0"}, local / "p.bin"));
    EXPECT_EQ(t.LastStatus(), c.status) << c.code << " " << c.header;
    EXPECT_EQ(t.LastResult(), c.result) << c.code << " " << c.header;
  }
}

// A part must get exactly its range: a server that ignores Range fails the download
// instead of writing the whole file at the part's offset, and what is left is no file of
// the full size.
TEST_F(Transfers, APartThatGetsTheWholeFileFailsTheDownload) {
  const std::string content = random_bytes(1200000, 5);
  const auto id = AddFile("r.bin", content);
  TTarvik t;
  AllowMultiStreamDownload(1000, 4);
  svc->faults().add("GetFile", {Fault::pass(), Fault::ignore_range()}, "GET");
  const fs::path target = local / "r.bin";
  EXPECT_FALSE(t.ExecuteFunction(ssGetFile, {std::to_string(id), "", "1"}, target));
  EXPECT_NE(t.LastStatus().find("did not send the range"), std::string::npos) << t.LastStatus();
  const std::string left = process_test::read_file(target);
  EXPECT_LT(left.size(), content.size());
  EXPECT_EQ(left, content.substr(0, left.size()));
}

// A cut body fails the download and leaves only the bytes that arrived without a gap
// from the start of the file; the next download of the same file starts over and
// completes. A middle part that breaks off after the last part has finished leaves the
// file cut back to before the gap, never the last part's bytes behind zeros.
TEST_F(Transfers, ACutBodyLeavesTheReceivedBytesAndTheNextDownloadCompletes) {
  const std::string content = random_bytes(3000000, 6);
  const auto id = AddFile("cut.bin", content);
  Fault lateCut = Fault::cut_body(300000);
  lateCut.stall = 20s;  // released early once the other parts are done
  struct Case {
    const char* name;
    std::uint32_t parts;  // 0: one stream
    std::vector<Fault> faults;
    bool releaseAfterLastPart;  // the stalled part answers once the others are done
    size_t most;                // bytes that may be left
  } cases[] = {
      {"one stream", 0, {Fault::cut_body(700000)}, false, 700000},
      {"first part", 3, {Fault::cut_body(700000)}, false, 700000},
      {"middle part after the last", 3, {Fault::pass(), lateCut}, true, 1300000},
  };
  for (const Case& c : cases) {
    TTarvik t;
    if (c.parts) AllowMultiStreamDownload(1000, c.parts);
    svc->faults().clear();
    svc->faults().add("GetFile", c.faults, "GET");
    WatchPartStarts([&](size_t pause) {
      if (!c.releaseAfterLastPart || pause + 1 != c.parts) return;
      // Parts 0 and 2 complete while part 1 waits.
      for (int i = 0; i < 5000 && t.DoneSize() < 2000000; ++i) std::this_thread::sleep_for(2ms);
      EXPECT_EQ(t.DoneSize(), 2000000) << c.name;
      svc->release_stalls();
    });
    const fs::path target = local / "cut.bin";
    fs::remove(target);  // a new file (an existing one stays whole: OnlyAWholeDownload...)
    std::int64_t progress = 0;
    EXPECT_FALSE(t.ExecuteFunction(ssGetFile, {std::to_string(id), "", "1"}, target, &progress))
        << c.name;
    const std::string left = process_test::read_file(target);
    EXPECT_LE(left.size(), c.most) << c.name;
    EXPECT_EQ(MD5Hex(left), MD5Hex(content.substr(0, left.size()))) << c.name;
    EXPECT_LE(progress, std::int64_t(c.most)) << c.name;
    if (c.releaseAfterLastPart) {
      EXPECT_GE(left.size(), 1000000u) << c.name;  // part 0 stays
    }

    ASSERT_TRUE(t.ExecuteFunction(ssGetFile, {std::to_string(id), "", "1"}, target))
        << t.LastStatus();
    EXPECT_EQ(MD5Hex(process_test::read_file(target)), MD5Hex(content)) << c.name;
  }
}

TEST_F(Transfers, AOneByteOfficeBodyIsNotWritten) {
  struct Case {
    std::string name;
    std::string expected;
  } cases[] = {{"empty.docx", ""}, {"empty.PPTX", ""}, {"one.txt", "x"}};
  for (const Case& c : cases) {
    const auto id = AddFile(c.name, "x");
    TTarvik t;
    const fs::path target = local / c.name;
    ASSERT_TRUE(t.ExecuteFunction(ssGetFile, {std::to_string(id), "", "0"}, target));
    EXPECT_EQ(process_test::read_file(target), c.expected) << c.name;

    std::ostringstream stream;
    t.DownStream() = &stream;
    ASSERT_TRUE(t.ExecuteFunction(ssGetFileToStream, {std::to_string(id), ""}, target.string()));
    EXPECT_EQ(stream.str(), c.expected) << c.name;
  }
}

TEST_F(Transfers, DownloadToAStream) {
  const std::string content = random_bytes(700001, 7);
  const auto id = AddFile("s.bin", content);
  TTarvik t;
  std::ostringstream stream;
  t.DownStream() = &stream;
  ASSERT_TRUE(t.ExecuteFunction(ssGetFileToStream, {std::to_string(id), ""}));
  EXPECT_EQ(MD5Hex(stream.str()), MD5Hex(content));
  EXPECT_EQ(t.FileSize(), std::int64_t(content.size()));
}

// A stream that, on the first block, announces a new limit to every program and waits
// until the session holds it: the broadcast travels to the client's window on the calling
// thread while the transfer runs.
class AnnouncingBuffer : public std::stringbuf {
 protected:
  std::streamsize xsputn(const char* s, std::streamsize n) override {
    if (!announced_) {
      announced_ = true;
      RegWriteString(HKCU, kTarvikKey, "LimitDownloadByteRate", "1");
      RegWriteString(HKCU, kTarvikKey, "DownloadByteRate", "500");
      platform::messages::broadcast("TarvikSpeedLimit", 0, 0);
      for (int i = 0; i < 500 && LockSession()->DownloadByteRate != 500; ++i)
        std::this_thread::sleep_for(10ms);
    }
    return std::stringbuf::xsputn(s, n);
  }

 private:
  bool announced_ = false;
};

TEST_F(Transfers, ASpeedLimitBroadcastReachesARunningTransfer) {
  const std::string content = random_bytes(2000000, 9);
  const auto id = AddFile("b.bin", content);
  TTarvik t;
  ASSERT_EQ(LockSession()->DownloadByteRate, 0);
  AnnouncingBuffer buffer;
  std::ostream stream(&buffer);
  t.DownStream() = &stream;
  ASSERT_TRUE(t.ExecuteFunction(ssGetFileToStream, {std::to_string(id), ""}));
  EXPECT_EQ(buffer.str(), content);
  EXPECT_EQ(t.LimitedByteRate.load(), 500);
  EXPECT_FALSE(clock->Pauses().empty());  // the new limit made the transfer wait
}

// DownloadFile: the password question after a refusal, the lock step and the switches
// that skip them. The file "e.bin" needs the password "right" when the row encrypts it.
TEST_F(Transfers, DownloadFileAsksForThePasswordAndLocksAsTold) {
  struct Case {
    const char* name;
    bool encrypted;
    std::string given;  // FilePassword
    bool automatic;
    TLockAction lock;
    bool canLock;
    std::optional<TFilePasswordAnswer> dialog;  // none: no dialog installed
    std::string session;                        // SessionFilePassword
    bool missing;                               // an id the server does not know
    // Expected:
    bool result;
    // Each GetFile request as method and password: the first attempt may use several
    // streams and so asks for the size first (HEAD); the retry goes in one stream (GET).
    std::vector<std::string> sent;
    int asked;
    std::string lockCalls;  // "lockFile", "unlockFile" or ""
    std::string status;     // LastStatus ("" not checked)
  };
  const TFilePasswordAnswer right{true, "right", false}, wrong{true, "wrong", false},
      cancel{false, "right", false};
  const Case cases[] = {
      {"plain", false, "", false, laNone, true, {}, "", false, true, {"HEAD ", "GET "}, 0, "",
       "Success"},
      {"lock", false, "", false, laLock, true, {}, "", false, true, {"HEAD ", "GET "}, 0,
       "lockFile", ""},
      {"unlock", false, "", false, laUnlock, true, {}, "", false, true, {"HEAD ", "GET "}, 0,
       "unlockFile", ""},
      {"lock not allowed", false, "", false, laLock, false, {}, "", false, true,
       {"HEAD ", "GET "}, 0, "", ""},
      {"automatic never locks", false, "", true, laLock, true, {}, "", false, true,
       {"HEAD ", "GET "}, 0, "", ""},
      {"failed download locks nothing", false, "", false, laLock, true, {}, "", true, false,
       {"HEAD "}, 0, "", "Not Found"},
      {"password given", true, "right", false, laNone, true, right, "", false, true,
       {"HEAD right", "GET right"}, 0, "", ""},
      {"asked, no lock after the retry", true, "", false, laLock, true, right, "", false, true,
       {"HEAD ", "GET right"}, 1, "", "Success"},
      {"asked and cancelled", true, "", false, laNone, true, cancel, "", false, false, {"HEAD "}, 1,
       "", "Unauthorized"},
      {"no dialog", true, "", false, laNone, true, {}, "", false, false, {"HEAD "}, 0, "",
       "Unauthorized"},
      {"asked, wrong answer", true, "", false, laNone, true, wrong, "", false, false,
       {"HEAD ", "GET wrong"}, 1, "", "Unauthorized"},
      {"automatic never asks", true, "", true, laNone, true, right, "", false, false, {"HEAD "}, 0,
       "", "Unauthorized"},
      {"session password", true, "", false, laNone, true, right, "right", false, true,
       {"HEAD ", "GET right"}, 0, "", ""},
  };
  const std::string content = random_bytes(1500000, 20);
  for (const Case& c : cases) {
    const std::int64_t id = AddFile("e.bin", content);
    if (c.encrypted) svc->files().set_file_password(id, "right");
    TTarvik t;
    AllowMultiStreamDownload(10000000, 4);  // asks for the size, then takes one stream
    if (c.lock == laUnlock) {
      ASSERT_TRUE(t.LockFile(std::to_string(id))) << t.LastStatus();
    }
    svc->log().clear();
    int asked = 0;
    if (c.dialog)
      SetFilePasswordHook([&](const std::string& fileId, const std::string& fileName) {
        ++asked;
        EXPECT_EQ(fileId, std::to_string(id));
        EXPECT_EQ(fileName, "e.bin");
        return *c.dialog;
      });
    else
      SetFilePasswordHook(nullptr);
    {
      auto s = LockSession();
      s->UserInfo.CanLockFiles = c.canLock;
      s->SessionFilePassword = c.session;
    }
    const fs::path target = local / "e.bin";
    fs::remove(target);
    std::int64_t progress = 0;
    const std::string fileId = c.missing ? "999999" : std::to_string(id);
    EXPECT_EQ(t.DownloadFile(fileId, target, c.given, c.automatic, c.lock, true, &progress),
              c.result)
        << c.name << ": " << t.LastStatus();

    // Each GetFile request as its method and the password it carried (the log keeps
    // digests: name the candidate the digest matches).
    std::vector<std::string> sent;
    for (const auto& g : svc->log().entries_for("GetFile")) {
      std::string password;
      if (g.secrets.count("arg1"))
        for (const char* candidate : {"right", "wrong"})
          if (g.secrets.at("arg1") == candidate) password = candidate;
      sent.push_back(g.method + " " + password);
    }
    EXPECT_EQ(sent, c.sent) << c.name;
    EXPECT_EQ(asked, c.asked) << c.name;
    const std::string lockCalls = !svc->log().entries_for("lockFile").empty()     ? "lockFile"
                                  : !svc->log().entries_for("unlockFile").empty() ? "unlockFile"
                                                                                  : "";
    EXPECT_EQ(lockCalls, c.lockCalls) << c.name;
    // Who holds the file now: alice after a lock, nobody after an unlock.
    const std::string locker = svc->files().item(id)->locker;
    EXPECT_EQ(locker, c.lockCalls == "lockFile" ? alice.id : std::string("0")) << c.name;
    if (!c.status.empty()) {
      EXPECT_EQ(t.LastStatus(), c.status) << c.name;
    }
    if (c.result) EXPECT_EQ(MD5Hex(process_test::read_file(target)), MD5Hex(content)) << c.name;
    else EXPECT_FALSE(fs::exists(target)) << c.name;
    // Progress is counted by the first attempt only.
    const bool firstAttemptDone = c.result && c.sent.back() == "GET " + c.given;
    EXPECT_EQ(progress, firstAttemptDone ? std::int64_t(content.size()) : 0)
        << c.name;
    EXPECT_EQ(t.FileSize(), 0) << c.name;
    EXPECT_EQ(t.DoneSize(), 0) << c.name;
    svc->files().remove(id);
  }
  SetFilePasswordHook(nullptr);
  LockSession()->SessionFilePassword.clear();
}

// ---- Uploads -------------------------------------------------------------------------------

class Uploads : public Transfers {
 protected:
  fs::path LocalFile(const std::string& name, const std::string& content) {
    const fs::path p = local / name;
    write_file(p, content);
    return p;
  }

  bool Upload(const fs::path& file, TItemInfo& info, std::string& resume,
              const std::string& name = {}, const std::string& password = {},
              std::int64_t* progress = nullptr) {
    TTarvik t;
    if (settings) settings(*LockSession());
    const bool ok = t.UploadFile(std::to_string(folder), "", name.empty() ? file.filename().string() : name,
                                 "", "", file, password, "", laNone, info, resume, progress);
    last_status = t.LastStatus();
    last_result = t.LastResult();
    last_limit = t.LimitedByteRate;
    return ok;
  }

  void SetOptions(const std::function<void(testservice::UploadOptions&)>& change) {
    auto o = svc->uploads().options();
    change(o);
    svc->uploads().set_options(o);
  }

  std::string last_status;
  TResultType last_result = rtOK;
  std::int64_t last_limit = 0;  // LimitedByteRate after the upload
  // Session values applied after the client loaded its settings.
  std::function<void(TSessionValues&)> settings;
};

TEST_F(Uploads, InitUploadSendsTheTwentySixPositions) {
  const auto existing = AddFile("a.txt", "old");
  const fs::path file = LocalFile("a.txt", "hello");
  std::string time;
  FileSizeAndTime(file, time);
  struct Case {
    bool versioning;
    std::string metadata;
    bool multi;
    int parts;
    std::vector<std::pair<size_t, std::string>> expect;
  } cases[] = {
      {true, "0", false, 4, {{10, ""}, {18, ""}, {24, "n"}, {25, ""}}},
      {false, "k=v", true, 3, {{10, std::to_string(existing)}, {18, "k=v"}, {24, "y"}, {25, "3"}}},
      {true, "", true, 0, {{18, ""}, {24, "y"}, {25, ""}}},
  };
  for (const Case& c : cases) {
    svc->log().clear();
    TTarvik t;
    t.FVersioning = c.versioning;
    bool resume = false;
    std::string code;
    TDirectUpload direct;
    TMStreamUpload parts;
    ASSERT_TRUE(t.InitUpload(std::to_string(folder), std::to_string(existing), "sub\\a.txt", "desc",
                             "tags", file, "5", time, "", c.metadata, c.multi, c.parts, resume, code,
                             direct, parts))
        << t.LastStatus();
    const auto calls = svc->log().entries_for("doInitUpload");
    ASSERT_EQ(calls.size(), 1u);
    const auto& a = calls[0].arguments;
    ASSERT_EQ(a.size(), 26u);
    EXPECT_EQ(a[0], "sub/a.txt");
    EXPECT_EQ(a[1], "desc");
    EXPECT_EQ(a[2], "tags");
    EXPECT_EQ(a[3], std::to_string(folder));
    EXPECT_EQ(a[4], "sub/a.txt");
    EXPECT_EQ(a[5], "xml");
    EXPECT_EQ(a[9], "g");
    EXPECT_EQ(a[12], time);
    EXPECT_EQ(a[15], "y");
    EXPECT_EQ(a[16], "5");
    for (const auto& [pos, value] : c.expect) EXPECT_EQ(a[pos], value) << "position " << pos;
    EXPECT_FALSE(code.empty());
    EXPECT_TRUE(resume);
    EXPECT_EQ(parts.Supported, c.multi);
  }
}

// The form's head and tail travel with the file's first and last blocks: sizes around
// the block of 64 KiB and an empty file arrive whole.
TEST_F(Uploads, OneStreamUploadStoresTheFile) {
  const std::vector<std::size_t> sizes = {0, 1, 65535, 65536, 65537, 131072, 1500000};
  for (std::size_t size : sizes) {
    const std::string name = "report-" + std::to_string(size) + ".bin";
    const std::string content = random_bytes(size, 10);
    const fs::path file = LocalFile(name, content);
    TItemInfo info;
    std::string resume = "stale";
    std::int64_t progress = -1;
    ASSERT_TRUE(Upload(file, info, resume, name, "", &progress)) << size << ": " << last_status;
    EXPECT_EQ(resume, "");
    ASSERT_FALSE(info.Id.empty());
    EXPECT_EQ(info.Name, name);
    EXPECT_EQ(MD5Hex(Stored(std::stoll(info.Id))), MD5Hex(content)) << size;
    if (size > 0) {
      EXPECT_EQ(progress, std::int64_t(content.size())) << size;
    }
  }
  const auto posts = svc->log().entries_for("/cgi-bin/uploader/");
  ASSERT_EQ(posts.size(), sizes.size());
  EXPECT_EQ(posts.back().header("X-Range-PartNumber"), "");
  EXPECT_EQ(posts.back().header("Expect"), "");
  const auto completes = svc->log().entries_for("doCompleteUpload");
  ASSERT_EQ(completes.size(), sizes.size());
  ASSERT_EQ(completes.back().arguments.size(), 6u);
  EXPECT_EQ(completes.back().arguments.at(4), "");
  EXPECT_EQ(completes.back().arguments.at(5), std::to_string(sizes.back()));
}

TEST_F(Uploads, PartsRunInParallelAndAFailedPartIsRetried) {
  const std::string content = random_bytes(1000003, 11);
  const fs::path file = LocalFile("parts.bin", content);
  settings = [](TSessionValues& s) {
    s.MultiStreamUpload = true;
    s.MultiStreamUploadSize = 1000;
    s.MultiStreamUploadCount = 4;
  };
  svc->faults().add("/cgi-bin/uploader/", {Fault::status(500)});
  TItemInfo info;
  std::string resume;
  std::int64_t progress = 0;
  ASSERT_TRUE(Upload(file, info, resume, {}, {}, &progress)) << last_status;
  EXPECT_EQ(MD5Hex(Stored(std::stoll(info.Id))), MD5Hex(content));
  EXPECT_EQ(progress, std::int64_t(content.size()));  // the failed try was taken back
  const auto posts = svc->log().entries_for("/cgi-bin/uploader/");
  ASSERT_EQ(posts.size(), 5u);
  std::vector<std::string> ranges;
  for (const auto& p : posts)
    ranges.push_back(p.header("X-Range-PartNumber") + ":" + p.header("X-Range-From") + "-" +
                     p.header("X-Range-To") + "/" + p.header("X-Range-TotalParts"));
  std::sort(ranges.begin(), ranges.end());
  ranges.erase(std::unique(ranges.begin(), ranges.end()), ranges.end());
  EXPECT_EQ(ranges, (std::vector<std::string>{"1:0-250000/4", "2:250001-500001/4",
                                              "3:500002-750002/4", "4:750003-1000002/4"}));
  const auto pauses = clock->Pauses();
  EXPECT_NE(std::find(pauses.begin(), pauses.end(), 3000ms), pauses.end());
}

TEST_F(Uploads, DirectUploadGoesToTheStorageHostAndCompletesAsDirect) {
  SetOptions([](testservice::UploadOptions& o) { o.direct = true; });
  const std::string content = random_bytes(900000, 12);
  const fs::path file = LocalFile("direct.bin", content);
  TItemInfo info;
  std::string resume;
  ASSERT_TRUE(Upload(file, info, resume)) << last_status;
  EXPECT_EQ(MD5Hex(Stored(std::stoll(info.Id))), MD5Hex(content));
  const auto puts = svc->log().entries_for("/bucket/");
  ASSERT_EQ(puts.size(), 1u);
  EXPECT_EQ(puts[0].method, "PUT");
  EXPECT_EQ(puts[0].header("Expect"), "100-continue");
  EXPECT_TRUE(svc->log().entries_for("/cgi-bin/uploader/").empty());
  EXPECT_EQ(svc->log().entries_for("doCompleteUpload").at(0).arguments.at(4), "directupload");
}

TEST_F(Uploads, AnEncryptedFileIsNeverSentDirectlyAndAFailedDirectUploadFallsBack) {
  SetOptions([](testservice::UploadOptions& o) { o.direct = true; });
  const fs::path file = LocalFile("x.bin", random_bytes(5000, 13));
  TItemInfo info;
  std::string resume;
  ASSERT_TRUE(Upload(file, info, resume, {}, "secret")) << last_status;
  EXPECT_TRUE(svc->log().entries_for("/bucket/").empty());
  EXPECT_EQ(svc->log().entries_for("/cgi-bin/uploader/").size(), 1u);

  svc->log().clear();
  svc->faults().add("/bucket/", {Fault::status(403)});
  ASSERT_TRUE(Upload(file, info, resume, "y.bin")) << last_status;
  EXPECT_EQ(svc->log().entries_for("/bucket/").size(), 1u);
  EXPECT_EQ(svc->log().entries_for("/cgi-bin/uploader/").size(), 1u);
  EXPECT_EQ(svc->log().entries_for("doCompleteUpload").at(0).arguments.at(4), "");
}

TEST_F(Uploads, ADroppedConnectionResumesFromTheLastSavedByte) {
  const std::string content = random_bytes(2000000, 14);
  const fs::path file = LocalFile("resume.bin", content);
  svc->faults().add("/cgi-bin/uploader/", {Fault::cut_request(800000)});
  TItemInfo info;
  std::string resume;
  ASSERT_TRUE(Upload(file, info, resume)) << last_status;
  EXPECT_EQ(MD5Hex(Stored(std::stoll(info.Id))), MD5Hex(content));
  const auto posts = svc->log().entries_for("/cgi-bin/uploader/");
  ASSERT_EQ(posts.size(), 2u);
  const auto status = svc->log().entries_for("getUploadStatusOnFail");
  ASSERT_EQ(status.size(), 1u);
  // The second transfer has the same framing and carries the file from the server's saved
  // bytes on: its body is shorter by exactly that offset.
  const std::int64_t offset = std::stoll(posts[0].header("Content-Length")) -
                              std::stoll(posts[1].header("Content-Length"));
  EXPECT_GT(offset, 0);
  EXPECT_LE(offset, 800000);
  const auto pauses = clock->Pauses();
  EXPECT_NE(std::find(pauses.begin(), pauses.end(), 5000ms), pauses.end());
}

// A transfer that fails is never reported as an upload that succeeded, whether the server
// lets it resume (the code goes back to the caller) or not. The uploader's own answer
// gives the reason whatever the HTTP status; any other refusal is told by its status, and
// a 407 is a proxy failure.
TEST_F(Uploads, AFailedTransferIsNeverASuccess) {
  const fs::path file = LocalFile("fail.bin", random_bytes(10000, 15));
  Fault refusal = Fault::api_error("error", "Quota exceeded.");
  refusal.http_status = 403;
  struct Case {
    bool resumable;
    Fault fault;
    std::string status;
    TResultType result;
  } cases[] = {
      {false, Fault::status(500), "Internal Server Error", rtAPIError},
      {true, Fault::status(500), "Internal Server Error", rtAPIError},
      {true, Fault::status(403), "Forbidden", rtAPIError},
      {false, Fault::status(407), "Proxy Authentication Required", rtProxyError},
      {true, Fault::status(407), "Proxy Authentication Required", rtProxyError},
      {true, refusal, "Quota exceeded.", rtAPIError},
  };
  for (const Case& c : cases) {
    const std::string name = std::to_string(c.fault.http_status) + (c.resumable ? " resumable" : "");
    svc->faults().clear();
    svc->log().clear();
    SetOptions([&](testservice::UploadOptions& o) { o.resume_allowed = c.resumable; });
    svc->faults().add("/cgi-bin/uploader/", {c.fault, c.fault, c.fault, c.fault});
    TItemInfo info;
    std::string resume;
    EXPECT_FALSE(Upload(file, info, resume)) << name;
    EXPECT_TRUE(info.Id.empty());
    EXPECT_TRUE(svc->log().entries_for("doCompleteUpload").empty());
    EXPECT_EQ(svc->log().entries_for("/cgi-bin/uploader/").size(), c.resumable ? 4u : 1u) << name;
    EXPECT_EQ(resume.empty(), !c.resumable);
    EXPECT_EQ(last_status, c.status) << name;
    EXPECT_EQ(last_result, c.result) << name;
  }
}

TEST_F(Uploads, AMissingLocalFileEndsBeforeAnyRequest) {
  TItemInfo info;
  std::string resume;
  EXPECT_FALSE(Upload(local / "missing.bin", info, resume));
  EXPECT_EQ(last_status.rfind("Error: ", 0), 0u) << last_status;
  EXPECT_TRUE(svc->log().entries_for("doInitUpload").empty());
}

// The file name travels in Content-Disposition: quote, CR and LF are escaped, so the
// name cannot end the parameter or the header.
TEST_F(Uploads, AHostileFileNameCannotChangeTheMultipartBody) {
  const std::string content = "body";
  const fs::path file = LocalFile("a\"b\r\nX-Evil: 1\r\n.txt", content);
  TItemInfo info;
  std::string resume;
  ASSERT_TRUE(Upload(file, info, resume, "plain.txt")) << last_status;
  EXPECT_EQ(Stored(std::stoll(info.Id)), content);
  const auto all = svc->uploads().all();
  ASSERT_EQ(all.size(), 1u);
  // The service reads the escapes back: the whole name arrived as one parameter.
  EXPECT_EQ(all[0].file_name, "a\"b\r\nX-Evil: 1\r\n.txt");
}

TEST_F(Uploads, AVersioningNoticeGoesToTheDriveWindowFromTheUploadProgram) {
  AddFile("v.txt", "old");
  SetOptions([](testservice::UploadOptions& o) { o.versioning_outcome = "conflict"; });
  LockSession()->IsUploaderProgram = true;
  platform::messages::Window drive("TVelmoDriveSettingsForm");
  std::vector<std::pair<std::uintptr_t, std::string>> got;
  drive.on_copy_data([&](const platform::messages::CopyData& d) {
    got.emplace_back(d.dw_data, CopyDataText(d.bytes));
    return platform::messages::LResult(1);
  });
  std::vector<unsigned> messages;
  drive.on_message([&](unsigned m, platform::messages::WParam, platform::messages::LParam) {
    messages.push_back(m);
  });
  const fs::path file = LocalFile("v.txt", "new");
  TItemInfo info;
  std::string resume;
  ASSERT_TRUE(Upload(file, info, resume)) << last_status;
  QCoreApplication::processEvents();
  platform::messages::process_thread_messages(50ms);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].first, TarvikNotify);
  EXPECT_EQ(got[0].second,
            "A conflict occured while versioning. The uploaded file is named as "
            "\"CONFLICT-filename_timestamp\".");
  EXPECT_TRUE(messages.empty());  // the upload program sends no folder refresh
  EXPECT_EQ(info.Name.rfind("CONFLICT-v_", 0), 0u) << info.Name;
  LockSession()->IsUploaderProgram = false;
}

// The limit holds the one-stream transfers and the direct upload; the parts of a
// multi-stream transfer run unlimited. It is judged over the bytes and the transfer's
// clock: the pauses it asks for are skipped by the fake clock but count as time passed.
TEST_F(Uploads, TheByteRateLimitHoldsOneStreamTransfersOnly) {
  enum Kind { OneStream, Parts, ToStream, Upload1, UploadParts, UploadDirect };
  struct Case {
    const char* name;
    Kind kind;
    bool limited;
  } cases[] = {
      {"one-stream download", OneStream, true}, {"download in parts", Parts, false},
      {"download to a stream", ToStream, true}, {"one-stream upload", Upload1, true},
      {"upload in parts", UploadParts, false},  {"direct upload", UploadDirect, true},
  };
  const std::string content = random_bytes(4000000, 8);
  const auto id = AddFile("slow.bin", content);
  const fs::path file = LocalFile("up.bin", content);
  for (const Case& c : cases) {
    SetOptions([&](testservice::UploadOptions& o) { o.direct = c.kind == UploadDirect; });
    const std::int64_t start = TransferTickCount();
    std::int64_t limit = -1;
    if (c.kind == OneStream || c.kind == Parts || c.kind == ToStream) {
      TTarvik t;
      AllowMultiStreamDownload(1000, c.kind == Parts ? 4 : 0);
      LockSession()->DownloadByteRate = 1000;  // 1,000,000 bytes per second
      const fs::path target = local / "slow.bin";
      std::ostringstream stream;
      t.DownStream() = &stream;
      ASSERT_TRUE(c.kind == ToStream
                      ? t.ExecuteFunction(ssGetFileToStream, {std::to_string(id), ""})
                      : t.ExecuteFunction(ssGetFile, {std::to_string(id), "", "1"}, target))
          << c.name << ": " << t.LastStatus();
      EXPECT_EQ(c.kind == ToStream ? stream.str() : process_test::read_file(target), content) << c.name;
      limit = t.LimitedByteRate;
    } else {
      settings = [&](TSessionValues& s) {
        s.MultiStreamUpload = c.kind == UploadParts;
        s.MultiStreamUploadSize = 1000;
        s.MultiStreamUploadCount = 4;
        s.UploadByteRate = 1000;
      };
      TItemInfo info;
      std::string resume;
      ASSERT_TRUE(Upload(file, info, resume)) << c.name << ": " << last_status;
      EXPECT_EQ(MD5Hex(Stored(std::stoll(info.Id))), MD5Hex(content)) << c.name;
      limit = last_limit;
    }
    EXPECT_EQ(limit, c.limited ? 1000 : 0) << c.name;
    if (c.limited) {
      const double seconds = double(TransferTickCount() - start) / 1000.0;
      EXPECT_LE(double(content.size()) / seconds, 1000000.0 * 1.1) << c.name;
      EXPECT_GE(double(content.size()) / seconds, 1000000.0 * 0.3) << c.name;
    }
    LockSession()->DownloadByteRate = 0;
    LockSession()->UploadByteRate = 0;
  }
}

TEST_F(Uploads, OtherProgramsAskTheDriveToRefreshTheFolder) {
  platform::messages::Window drive("TVelmoDriveSettingsForm");
  std::vector<std::tuple<unsigned, platform::messages::WParam, platform::messages::LParam>> got;
  drive.on_message([&](unsigned m, platform::messages::WParam w, platform::messages::LParam l) {
    got.emplace_back(m, w, l);
  });
  int copies = 0;
  drive.on_copy_data([&](const platform::messages::CopyData&) {
    ++copies;
    return platform::messages::LResult(1);
  });
  const fs::path file = LocalFile("r.txt", "data");
  TItemInfo info;
  std::string resume;
  ASSERT_TRUE(Upload(file, info, resume)) << last_status;
  for (int i = 0; i < 20 && got.empty(); ++i) {
    QCoreApplication::processEvents();
    platform::messages::process_thread_messages(10ms);
  }
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(std::get<0>(got[0]), VelmoFolderRefreshMessage);
  EXPECT_EQ(std::get<1>(got[0]), 2u);
  EXPECT_EQ(std::get<2>(got[0]), folder);
  EXPECT_EQ(copies, 0);
}

}  // namespace

// Bytes the server saved belong to the content that sent them: a file that changed after a
// failed transfer starts over from a new upload, at once, instead of resuming with the
// server's saved bytes of its former content.
TEST_F(Uploads, AFileChangedSinceTheFailedTransferStartsOverInsteadOfResuming) {
  const std::string first = random_bytes(2000000, 16), second = random_bytes(2000000, 17);
  const fs::path file = LocalFile("changed.bin", first);
  testservice::NetworkConditions slow;
  slow.rate_up = 400 * 1024;
  svc->set_conditions(slow);
  svc->faults().add("/cgi-bin/uploader/", {Fault::cut_request(800000)});
  std::thread writer([&] {
    if (!process_test::eventually([&] { return !svc->log().entries_for("doInitUpload").empty(); },
                                  std::chrono::seconds(30)))
      return;
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    // Rewritten in place while its transfer runs, its size kept.
    const int fd = ::open(file.c_str(), O_WRONLY);
    if (fd < 0) return;
    const bool written = ::pwrite(fd, second.data(), second.size(), 0) == static_cast<ssize_t>(second.size());
    ::close(fd);
    if (!written) ADD_FAILURE() << "not rewritten";
  });
  TItemInfo info;
  std::string resume;
  const bool uploaded = Upload(file, info, resume);
  writer.join();
  svc->set_conditions({});
  ASSERT_TRUE(uploaded) << last_status;
  EXPECT_EQ(MD5Hex(Stored(std::stoll(info.Id))), MD5Hex(second));
  EXPECT_TRUE(svc->log().entries_for("getUploadStatusOnFail").empty());
  EXPECT_EQ(svc->log().entries_for("doInitUpload").size(), 2u);
  const auto pauses = clock->Pauses();
  EXPECT_EQ(std::find(pauses.begin(), pauses.end(), 5000ms), pauses.end()) << "a pause before a new start";
}
