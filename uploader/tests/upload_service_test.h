// What the upload program's tests against the local service share: the service with
// alice signed in and her folder "Docs", where the tests' uploads go, and what the
// service holds there.
#pragma once

#include "client/tests/service_test_fixture.h"
#include "platform/tests/process_test_support.h"

#include <cstdint>
#include <optional>
#include <string>

namespace upload_test {

class UploadServiceTest : public tarvik_test::ServiceTest {
 protected:
  void SetUp() override {
    StartService({});
    ASSERT_FALSE(HasFatalFailure());
    folder = svc->files().create_folder(alice.id, 0, "Docs");
  }

  // The file Name in the folder.
  std::optional<testservice::Item> Stored(const std::string& Name) {
    auto children = svc->files().children(alice.id, folder);
    if (!children) return std::nullopt;
    for (auto& item : *children)
      if (item.name == Name && !item.folder) return item;
    return std::nullopt;
  }

  // The content of the file Name in the folder, "<missing>" without one.
  std::string StoredContent(const std::string& Name) {
    auto item = Stored(Name);
    return item ? process_test::read_file(svc->files().content_path(item->id)) : std::string("<missing>");
  }

  std::int64_t folder = 0;  // "Docs"
};

}  // namespace upload_test
