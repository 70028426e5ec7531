// bench_transfer: our downloads and upload against curl's command-line tool, on one file
// served by the local test service over loopback, measured in the same run.
//
//   bench_transfer [--size-mib N] [--dir FOLDER]
//
// Prints one line per figure: download_single_vs_curl, download_multi_vs_curl and
// upload_vs_curl (throughput ratios, above 1 = faster than curl) and peak_rss_mib (this
// process, service included). Each figure takes the best of two runs of each side.
#include "client/tarvik_api.h"
#include "client/qxutils.h"
#include "client/tarvik_api_settings.h"
#include "testservice/test_service.h"

#include <QCoreApplication>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <random>
#include <string>
#include <vector>

#include <spawn.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace {

namespace fs = std::filesystem;

int usage() {
  std::cerr << "usage: bench_transfer [--size-mib N] [--dir FOLDER]\n";
  return 2;
}

// Runs a program with an argument vector; true when it exited with 0.
bool run(const std::vector<std::string>& args) {
  std::vector<char*> argv;
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  pid_t pid = 0;
  if (posix_spawn(&pid, argv[0], nullptr, nullptr, argv.data(), environ) != 0) return false;
  int status = 0;
  if (waitpid(pid, &status, 0) != pid) return false;
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// Seconds of the fastest of two runs; negative when a run failed.
double best_of_two(const std::function<bool()>& work) {
  double best = -1;
  for (int i = 0; i < 2; ++i) {
    const auto start = std::chrono::steady_clock::now();
    if (!work()) return -1;
    const double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    if (best < 0 || s < best) best = s;
  }
  return best;
}

void write_random_file(const fs::path& path, std::int64_t size) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  std::mt19937_64 gen(42);
  std::vector<std::uint64_t> block(1 << 17);  // 1 MiB
  for (std::int64_t done = 0; done < size;) {
    for (auto& v : block) v = gen();
    const std::int64_t n = std::min<std::int64_t>(size - done, std::int64_t(block.size() * 8));
    out.write(reinterpret_cast<const char*>(block.data()), n);
    done += n;
  }
}

void private_environment(const fs::path& root) {
  const std::pair<const char*, const char*> dirs[] = {
      {"HOME", "home"}, {"XDG_CONFIG_HOME", "home/.config"}, {"XDG_CACHE_HOME", "home/.cache"},
      {"XDG_DATA_HOME", "home/.local/share"}, {"XDG_RUNTIME_DIR", "run"},
      {"VELMO_MACHINE_DIR", "machine"},
  };
  for (auto [var, sub] : dirs) {
    const fs::path dir = root / sub;
    fs::create_directories(dir);
    ::chmod(dir.c_str(), 0700);
    setenv(var, dir.c_str(), 1);
  }
  for (const char* v : {"http_proxy", "https_proxy", "HTTP_PROXY", "HTTPS_PROXY", "all_proxy",
                        "ALL_PROXY"})
    unsetenv(v);
}

}  // namespace

int main(int argc, char** argv) {
  std::int64_t size_mib = 512;
  std::string dir;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--size-mib" && i + 1 < argc) {
      char* end = nullptr;
      size_mib = std::strtoll(argv[++i], &end, 10);
      if (*end || size_mib <= 0) return usage();
    } else if (arg == "--dir" && i + 1 < argc) {
      dir = argv[++i];
    } else {
      return usage();
    }
  }
  const std::string curl = "/usr/bin/curl";
  if (::access(curl.c_str(), X_OK) != 0) {
    std::cerr << "curl is missing at " << curl << "\n";
    return 1;
  }
  fs::path root;
  if (dir.empty()) {
    char tmpl[] = "/tmp/bench-transfer-XXXXXX";
    if (!mkdtemp(tmpl)) return 1;
    root = tmpl;
  } else {
    root = dir;
    fs::remove_all(root);
    fs::create_directories(root);
  }
  private_environment(root);
  QCoreApplication app(argc, argv);
  const std::int64_t size = size_mib * 1024 * 1024;

  testservice::ServiceOptions options;
  options.data_dir = root / "service";
  testservice::TestService svc(options);
  std::string error;
  if (!svc.start(&error)) {
    std::cerr << "service: " << error << "\n";
    return 1;
  }
  auto alice = svc.users().add_user("alice", "pw");
  const fs::path source = root / "source.bin";
  write_random_file(source, size);
  const fs::path served = root / "served.bin";
  fs::copy_file(source, served);
  const std::int64_t id = svc.files().create_file_from(alice.id, 0, "big.bin", served);
  const std::int64_t folder = svc.files().create_folder(alice.id, 0, "up");
  if (!id || !folder) {
    std::cerr << "cannot store the file\n";
    return 1;
  }

  InitializeTarvikAPI();
  {
    auto s = LockSession();
    s->LoginInfo = TLoginInfo{};
    s->LoginInfo.Address = svc.address();
    s->LoginInfo.UserName = "alice";
    s->LoginInfo.Password = "pw";
    s->SessionToken.clear();
    ParseServerAddress();
    s->MultiStreamDownload = false;
    s->DownloadByteRate = s->UploadByteRate = 0;
  }
  TTarvik t;
  const fs::path target = root / "download.bin";
  auto our_download = [&](bool multi) {
    {
      auto s = LockSession();
      s->MultiStreamDownload = multi;
      s->MultiStreamDownloadSize = 1;
      s->MultiStreamDownloadCount = 4;
    }
    const bool ok = t.ExecuteFunction(ssGetFile, {std::to_string(id), "", multi ? "1" : "0"},
                                      target.string()) &&
                    fs::file_size(target) == std::uintmax_t(size);
    if (!ok) std::cerr << "download failed: " << t.LastStatus() << "\n";
    return ok;
  };
  // A signed-in session gives the token curl's address carries.
  if (!our_download(false)) return 1;
  const std::string host = "http://127.0.0.1:" + std::to_string(svc.port());
  const std::string url = host + t.BuildFunctionURL("GetFile", {std::to_string(id), ""});
  const fs::path curl_target = root / "curl.bin";
  auto curl_download = [&] {
    return run({curl, "-s", "-f", "-o", curl_target.string(), url}) &&
           fs::file_size(curl_target) == std::uintmax_t(size);
  };

  const double curl_down = best_of_two(curl_download);
  const double single = best_of_two([&] { return our_download(false); });
  const double multi = best_of_two([&] { return our_download(true); });

  auto new_code = [&](std::string& code) {
    bool resume = false;
    TDirectUpload direct;
    TMStreamUpload parts;
    std::string time;
    FileSizeAndTime(source.string(), time);
    return t.InitUpload(std::to_string(folder), "", "up.bin", "", "", source.string(),
                        std::to_string(size), time, "", "", false, 0, resume, code, direct, parts);
  };
  auto our_upload = [&] {
    std::string code;
    if (!new_code(code)) return false;
    const bool ok = t.ExecuteFunction(ssUploadFile, {code, source.string(), "0"}, source.string());
    if (!ok) std::cerr << "upload failed: " << t.LastStatus() << "\n";
    return ok;
  };
  auto curl_upload = [&] {
    std::string code;
    if (!new_code(code)) return false;
    return run({curl, "-s", "-f", "-o", "/dev/null", "-H", "Expect:", "-F",
                "file_1=@" + source.string(),
                host + "/cgi-bin/uploader/uploader1.cgi?" + code + ",0,0"});
  };
  const double curl_up = best_of_two(curl_upload);
  const double up = best_of_two(our_upload);

  if (curl_down <= 0 || single <= 0 || multi <= 0 || curl_up <= 0 || up <= 0) {
    std::cerr << "a run failed\n";
    return 1;
  }
  struct rusage usage {};
  getrusage(RUSAGE_SELF, &usage);
  std::printf("download_single_vs_curl %.3f\n", curl_down / single);
  std::printf("download_multi_vs_curl %.3f\n", curl_down / multi);
  std::printf("upload_vs_curl %.3f\n", curl_up / up);
  std::printf("peak_rss_mib %.1f\n", double(usage.ru_maxrss) / 1024.0);
  std::fflush(stdout);
  svc.stop();
  if (dir.empty()) fs::remove_all(root);
  return 0;
}
