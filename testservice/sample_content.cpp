/*
 * Seeds a user's root folder with three folders, a nested year folder, four small text files and
 * one large generated file.
 */
#include "testservice/sample_content.h"

namespace testservice {

void add_sample_content(TestService& service, const UserRecord& user) {
  FileStore& files = service.files();
  auto root = files.children(user.id, 0);
  // Nothing is added when the root cannot be listed or already holds anything, so calling this
  // again for the same user adds no duplicates.
  if (!root || !root->empty()) return;
  int64_t documents = files.create_folder(user.id, 0, "Documents");
  int64_t pictures = files.create_folder(user.id, 0, "Pictures");
  int64_t projects = files.create_folder(user.id, 0, "Projects");
  int64_t year = files.create_folder(user.id, projects, "2024");
  files.create_file(user.id, 0, "Welcome.txt",
                    "Welcome to the Velmo demo service.\n"
                    "Everything here lives in the service's data folder on this machine.\n");
  files.create_file(user.id, documents, "Meeting notes.txt",
                    "Agenda\n- Budget\n- Schedule\n- Open questions\n");
  files.create_file(user.id, documents, "Budget.csv", "item;amount\nrent;1200\ntravel;300\n");
  files.create_file(user.id, year, "Plan.md", "# Plan 2024\n\n1. Ship the drive.\n2. Rest.\n");
  // A larger file, so downloads in several ranges have something to split.
  std::string pattern;
  // 3u << 20 is 3 MiB (3145728 bytes), filled with the letters A to Z repeated in order.
  pattern.reserve(3u << 20);
  for (uint32_t i = 0; pattern.size() < (3u << 20); ++i) pattern += char('A' + i % 26);
  files.create_file(user.id, pictures, "Large sample.bin", pattern);
}

}  // namespace testservice
