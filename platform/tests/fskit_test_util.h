// Helpers of the kit's tests: child processes and the mount table.
#pragma once

#include <fstream>
#include <sstream>
#include <string>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace fskit_test {

// Runs argv as a child process (as the user nobody when asked) and returns its exit
// code, or -1 when it did not exit normally.
inline int run(std::vector<std::string> args, bool as_nobody = false) {
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid = fork();
  if (pid == 0) {
    if (as_nobody && (setgid(65534) != 0 || setuid(65534) != 0)) _exit(127);
    execv(argv[0], argv.data());
    _exit(127);
  }
  int status = 0;
  waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// mountinfo escapes blanks and a few other bytes as \ooo.
inline std::string unescape_mountinfo(const std::string& field) {
  std::string out;
  for (size_t i = 0; i < field.size(); ++i) {
    if (field[i] == '\\' && i + 3 < field.size()) {
      out += static_cast<char>(std::stoi(field.substr(i + 1, 3), nullptr, 8));
      i += 3;
    } else {
      out += field[i];
    }
  }
  return out;
}

struct MountEntry {
  std::string type;
  std::string source;
};

// The mount at folder as /proc/self/mountinfo lists it, if any.
inline bool find_mount(const std::string& folder, MountEntry* entry = nullptr) {
  std::ifstream in("/proc/self/mountinfo");
  std::string line;
  while (std::getline(in, line)) {
    std::istringstream fields(line);
    std::string id, parent, dev, root, point;
    fields >> id >> parent >> dev >> root >> point;
    if (unescape_mountinfo(point) != folder) continue;
    std::string word;
    while (fields >> word && word != "-") {
    }
    if (entry) {
      fields >> entry->type >> entry->source;
      entry->source = unescape_mountinfo(entry->source);
    }
    return true;
  }
  return false;
}

}  // namespace fskit_test
