// The service side of the soak: the local service in a process of its own (the soak's
// own executable started with --service), so that it can be killed with -9 and started
// again on the same port and data. Over its standard input and output it reports its tree
// and takes the changes of another client, made on the service directly.
#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <sys/types.h>

namespace soak {

// What a tree holds: relative path ("w0/sub/a.txt") -> content, folders with a trailing "/".
using TTree = std::map<std::string, std::string>;

// The service process: serves Data on 127.0.0.1:Port (0 for a free one) with the fault
// control Faults, with the user alice and her folder "Soak"; answers the commands of
// TServiceProcess until its input ends. Returns the exit code.
int ServeForSoak(const std::string& Data, int Port, const std::string& Faults);

class TServiceProcess {
 public:
  // Self: this executable; Data and Faults as for ServeForSoak.
  TServiceProcess(std::string Self, std::string Data, std::string Faults);
  ~TServiceProcess();
  TServiceProcess(const TServiceProcess&) = delete;
  TServiceProcess& operator=(const TServiceProcess&) = delete;

  // Starts the process, again on the port of the first start, and waits until it serves.
  bool Start();
  // Kills it with -9 and waits for its end.
  void Kill();
  // Ends it in order.
  void Stop();

  // The address it serves (the same after each start).
  std::string Address();

  // Another client's change below the folder "Soak", paths relative to it (a tab-free
  // text): true when the service made it, false when it refused or did not answer.
  bool MakeFolder(const std::string& Path);
  bool Put(const std::string& Path, const std::string& Content);
  bool Rename(const std::string& Path, const std::string& NewName);
  bool Delete(const std::string& Path);
  // The service's tree below "Soak" (Below: only the part under that relative folder,
  // "w0/" say); false when it did not answer. With Ids, the items' ids by path instead of
  // the files' contents (Out then holds the paths with empty contents).
  bool Tree(TTree& Out, const std::string& Below = {}, std::map<std::string, std::int64_t>* Ids = nullptr);

 private:
  std::string Ask(const std::string& Line);
  std::string ReadLine();
  void KillLocked();

  std::mutex FLock;  // guards all below; a command, a start or a kill at a time
  std::string FSelf, FData, FFaults, FAddress;
  int FPort = 0;
  pid_t FPid = -1;
  int FIn = -1, FOut = -1;
  std::string FBuffer;  // read from FOut beyond the last line
  int FPut = 0;         // names the files of Put
};

}  // namespace soak
