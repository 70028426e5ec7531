/*
 * Holds the shared data of one queued upload. Its text fields sit behind one mutex, with getter
 * and setter pairs generated by a macro. Its save number only moves forward. A second lock guards
 * the upload's client object, so any thread can stop that client while the upload thread keeps it
 * alive. File dates come from the stat modification time and fall back to the current time. The
 * completed-byte counter is a plain integer that is read and written atomically through
 * atomic_ref.
 */
#include "uploader/upload_file.h"

#include "client/qxutils.h"
#include "client/qxutils_extras.h"
#include "client/tarvik_api.h"

#include <sys/stat.h>

std::string UploadStateText(TUploadState State) {
  switch (State) {
    case usPending: return "Pending";
    case usWaiting: return "Waiting for file";
    case usUploading: return "Uploading";
    case usFailed: return "Failed";
    case usStopped: return "Stopping";
  }
  return "Unknown";
}

TDateTime GetFileDate(const std::string& FileName) {
  struct stat st {};
  // An empty name is never passed to stat; a failing stat, such as for a missing file, gives Now()
  // instead of an error.
  if (FileName.empty() || ::stat(LongPath(FileName).c_str(), &st) != 0) return Now();
  return GetFileDate(st);
}

TDateTime GetFileDate(const struct stat& Found) {
  const TDateTime value = FileTimeToLocalDateTime(Found.st_mtim);
  // A zero converted time is treated as no date, so DateModified never holds zero for a file that
  // was looked at.
  return value == 0 ? Now() : value;
}

TUploadFile::~TUploadFile() { StopCloudControl(); }

#define VELMO_ITEM_TEXT(Getter, Setter, Field)        \
  std::string TUploadFile::Getter() const {           \
    std::lock_guard l(FLock);                         \
    return Field;                                     \
  }                                                   \
  void TUploadFile::Setter(const std::string& Value) { \
    std::lock_guard l(FLock);                         \
    Field = Value;                                    \
  }

VELMO_ITEM_TEXT(Id, SetId, FId)

std::string TUploadFile::Save() const {
  std::lock_guard l(FLock);
  return FSave;
}

void TUploadFile::TakeSave(const std::string& Value) {
  // Decimal numbers without leading zeros: the longer one, or the later in order, is newer.
  std::lock_guard l(FLock);
  // Examples: with "99" held, "100" is longer and is taken; with "120" held, "119" has the same
  // length but sorts lower and is kept; an empty Value never replaces anything.
  if (Value.size() > FSave.size() || (Value.size() == FSave.size() && Value > FSave)) FSave = Value;
}
VELMO_ITEM_TEXT(PId, SetPId, FPId)
VELMO_ITEM_TEXT(CloudName, SetCloudName, FCloudName)
VELMO_ITEM_TEXT(Password, SetPassword, FPassword)
VELMO_ITEM_TEXT(ResumeUploadCode, SetResumeUploadCode, FResumeUploadCode)
VELMO_ITEM_TEXT(Status, SetStatus, FStatus)
VELMO_ITEM_TEXT(NoticedFailure, SetNoticedFailure, FNoticedFailure)
#undef VELMO_ITEM_TEXT

std::string TUploadFile::LocalName() const {
  std::lock_guard l(FLock);
  return FLocalName;
}

void TUploadFile::SetLocalName(const std::string& Value) {
  {
    std::lock_guard l(FLock);
    // An unchanged name returns before GetFileDate runs. The lock is released before that call
    // because the two-argument overload takes FLock again, and std::mutex is not recursive.
    if (Value == FLocalName) return;
  }
  SetLocalName(Value, GetFileDate(Value));
}

void TUploadFile::SetLocalName(const std::string& Value, TDateTime Date) {
  std::lock_guard l(FLock);
  // The name is checked again because another thread may have set it between the first check and
  // here.
  if (Value == FLocalName) return;
  FLocalName = Value;
  FDateModified = Date;
}

TDateTime TUploadFile::DateModified() const {
  std::lock_guard l(FLock);
  return FDateModified;
}

void TUploadFile::SetCloudControl(TTarvik* Client) {
  std::lock_guard l(FControlLock);
  FCloudControl = Client;
}

void TUploadFile::StopCloudControl() {
  std::lock_guard l(FControlLock);
  // Stop runs with FControlLock held, so a SetCloudControl call from the upload thread blocks
  // until Stop returns.
  if (FCloudControl) FCloudControl->Stop();
}

std::int64_t TUploadFile::LoadCompletedSize() const {
  // atomic_ref needs a non-const object, hence the const_cast; the load does not modify it.
  // Relaxed order is enough because only the number itself is read, and no other data is published
  // with it.
  return std::atomic_ref<std::int64_t>(const_cast<std::int64_t&>(CompletedSize)).load(std::memory_order_relaxed);
}

void TUploadFile::StoreCompletedSize(std::int64_t Value) {
  std::atomic_ref<std::int64_t>(CompletedSize).store(Value, std::memory_order_relaxed);
}
