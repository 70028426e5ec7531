// Starting a program with administrator rights.
//
// Code asks through elevator(), the process-wide implementation: pkexec (polkit) unless
// something else was installed. Tests install a fake with set_elevator() so that no
// authentication prompt ever appears.
//
// The program and its arguments travel as an argument vector; no shell is involved and
// nothing is parsed. pkexec gives the program a clean environment: a program that needs
// the display must be allowed to keep it by its polkit action (allow_gui).
#pragma once

#include <memory>
#include <string>
#include <vector>

namespace platform::elevation {

class Elevator {
 public:
  virtual ~Elevator() = default;
  // Starts program with args as administrator and waits until the start is handed over
  // (authentication done and the program running, or its start refused). True when the
  // program was started; false when the user dismissed the prompt, was not authorised, or
  // the program could not be started. Does not wait for the program to end.
  virtual bool run_elevated(const std::string& program, const std::vector<std::string>& args) = 0;
};

// The polkit implementation: runs "<pkexec> <absolute program> <args...>" as a child.
// The start counts as handed over once the pkexec process has become the program (its
// command name changed) or pkexec has ended with another code than its own failure codes
// 126 (dismissed) and 127 (not authorised, or not found). A program name without "/" is
// looked up in PATH, a relative path is made absolute (pkexec wants absolute paths).
// While waiting, the calling thread keeps handling its messages (and Qt events on the
// main thread).
class PkexecElevator : public Elevator {
 public:
  explicit PkexecElevator(std::string pkexec = "/usr/bin/pkexec");
  bool run_elevated(const std::string& program, const std::vector<std::string>& args) override;

 private:
  std::string pkexec_;
};

// Installs the process-wide implementation (nullptr restores pkexec).
void set_elevator(std::shared_ptr<Elevator> e);
// The installed implementation; never nullptr. Safe from any thread.
std::shared_ptr<Elevator> elevator();

// elevator()->run_elevated(program, args).
bool run_elevated(const std::string& program, const std::vector<std::string>& args);

}  // namespace platform::elevation
