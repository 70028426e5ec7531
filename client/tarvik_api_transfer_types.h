// The records of downloads and uploads that TTarvik's transfer methods take and return
// (the methods themselves are in tarvik_api.h, section "Downloads and uploads").
#pragma once

#include <cstdint>
#include <iosfwd>
#include <string>

// Direction of a transfer, for the byte-rate limit.
enum TTransferType { ttDownload, ttUpload };

// What DownloadFile and UploadFile do with the server's lock after they succeeded.
enum TLockAction { laNone, laLock, laUnlock };

// A direct upload to a storage host named by doInitUpload.
struct TDirectUpload {
  bool Supported = false;
  bool Secure = false;
  std::string Proto;     // "https" or "http"
  std::string Host;      // "name" or "name:port"
  std::string Headers;   // extra header lines, CR LF separated
  std::string Method;    // HTTP verb
  std::string Uri;       // path, with "?" and the query when the server sent one
  std::string FileName;  // the local file
};

// The multi-stream options doInitUpload offered.
struct TMStreamUpload {
  bool Supported = false;
  std::int64_t PartSize = 0;
  std::int64_t LastPartSize = 0;
  std::int64_t MaxStreams = 0;
  std::int64_t Parts = 0;
};

// Transfer values shared by a TTarvik and its worker (TTarvikState::Transfer): set on the
// calling thread before a call, read by the worker while it runs.
struct TTransferState {
  std::ostream* DownStream = nullptr;  // target of ssGetFileToStream; not owned
  TMStreamUpload MStreamUpload;
};
