// VelmoApps.Common: where the suite's programs keep their log files.
//
// Every program calls InitializeLogFolder() at the start of main and FinalizeLogFolder()
// before it returns, so ~/.local/share/Tarvik/Logs exists once any program has started.
// (Set-up is explicit rather than a static initialiser so that it runs after the program,
// or a test, has settled its environment.)
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

// The log folder of this program run; empty before InitializeLogFolder and after
// FinalizeLogFolder. Written only by those two calls on the main thread.
extern std::string LogFolder;

// LocalAppDataFolder (or TempFolder when that is empty) + "/Tarvik/", created (0700).
std::string AppDataFolder();
// AppDataFolder + "Logs", without a trailing "/", created (0700).
std::string LogsFolder();

// Sets LogFolder to LogsFolder(), creating it.
void InitializeLogFolder();
// Ends the program's use of the log folder and clears LogFolder; releases the process's
// log writer after it has written what is still queued.
void FinalizeLogFolder();

// ---- Log writer ------------------------------------------------------------------------
//
// One writer per process (log_writer.h) with its own thread; WriteLog may be called from
// any thread and never throws. Files live in LogsFolder() and are named after the running
// executable and the tag: "Velmo.Drive.00.mount.log" is the current file of the tag
// "mount", 01 to 05 the older ones.

class TLogWriter;

// Limits for the writer that CreateLogger makes next (defaults: 5 older files per tag, each
// file at most 20480 KB). The running writer keeps its limits.
void SetLogFileLimits(int MaxBackupFileCount, std::int64_t MaxFileSizeInKB);

// Writer := the process's log writer, made on first use; empty when it cannot be made
// (the next call tries again).
void CreateLogger(std::shared_ptr<TLogWriter>& Writer);

// Queues Message (passed through RedactSecrets) under Tag, at the error level when
// IsError. Does nothing without a Qt application object or once it has begun to quit.
void WriteLog(const std::string& Message, const std::string& Tag, bool IsError = false);

// Waits until every line queued so far is in its file (no-op without a writer).
void FlushLog();

// A request target fit for a log: in ".../api/<token>/<method>/<arguments>" the token
// and the argument list (which may carry file passwords) become "***", the method stays;
// query values named like a secret (a name holding "token", "pwd", "passw" or "secret",
// any case) become "***". "/api/rpc.php" and the token-free "*" stay as they are.
std::string RedactRequestTarget(std::string_view Target);

// Every request target inside Text redacted as RedactRequestTarget does, and every
// "name=value" form field named like a secret (see above) with "***" as its value.
std::string RedactSecrets(std::string_view Text);
