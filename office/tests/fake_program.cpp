// Stands in for a program an add-in starts (Velmo.Dialog, Velmo.MailBackup): adds one
// line to $VELMO_FAKE_PROGRAM_LOG/starts.log, its file name and each argument ended by
// the unit separator 0x1F, with a single append (starts at once do not mix).
#include <cstdlib>
#include <fcntl.h>
#include <string>
#include <unistd.h>

int main(int argc, char** argv) {
  const char* folder = std::getenv("VELMO_FAKE_PROGRAM_LOG");
  if (!folder) return 2;
  std::string name = argv[0];
  const auto cut = name.rfind('/');
  if (cut != std::string::npos) name = name.substr(cut + 1);
  std::string line = name + '\x1f';
  for (int i = 1; i < argc; ++i) line += std::string(argv[i]) + '\x1f';
  line += '\n';
  const int fd = ::open((std::string(folder) + "/starts.log").c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  if (fd < 0) return 1;
  const bool ok = ::write(fd, line.data(), line.size()) == static_cast<ssize_t>(line.size());
  ::close(fd);
  return ok ? 0 : 1;
}
