// Uploads: doInitUpload, the uploader script (one stream or parts), the status queries
// and doCompleteUpload with its versioning answers. The storage host of the direct
// upload is storage_host.cpp; both write through the upload store.
#include "testservice/body_stream.h"
#include "testservice/functions/function_sets.h"
#include "testservice/functions/item_answer.h"
#include "testservice/item_names.h"
#include "testservice/mime_base64.h"
#include "testservice/multipart_file_reader.h"
#include "testservice/secret_hash.h"
#include "testservice/test_service.h"

#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <random>

namespace testservice {

namespace {

// doInitUpload's positions (the client sends exactly these 26).
enum InitArg : size_t {
  // Each position from 0 to 25 is either named here or listed in kAlwaysEmpty. kInitArgCount is
  // the count, not a position. Positions 0 and 4 must hold the same name, and 5, 9 and 15 hold
  // fixed values.
  kName = 0, kDescription = 1, kTags = 2, kFolder = 3, kNameAgain = 4, kFormat = 5,
  kPassword = 7, kStructType = 9, kFileId = 10, kTime = 12, kFlag15 = 15, kSize = 16,
  kMetadata = 18, kMultiStream = 24, kPartCount = 25, kInitArgCount = 26
};
// The eleven positions that must arrive empty; together with the fifteen named positions they
// cover all 26.
constexpr size_t kAlwaysEmpty[] = {6, 8, 11, 13, 14, 17, 19, 20, 21, 22, 23};

// Accepts only a whole unsigned decimal number. An empty text, a sign, trailing characters ("12a")
// or a value beyond uint64_t (from_chars reports out of range) all give nullopt.
std::optional<uint64_t> parse_count(const std::string& text) {
  if (text.empty()) return std::nullopt;
  uint64_t v = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return v;
}

// Checks only the layout: exactly 19 characters, a digit wherever the pattern has 'd', and the
// same separator elsewhere. Value ranges such as month or hour are not checked.
bool is_date_text(const std::string& t) {
  static const char pattern[] = "dddd-dd-dd dd:dd:dd";
  if (t.size() != sizeof pattern - 1) return false;
  for (size_t i = 0; i < t.size(); ++i)
    if (pattern[i] == 'd' ? !isdigit(static_cast<unsigned char>(t[i])) : t[i] != pattern[i])
      return false;
  return true;
}

// Each digit is an independent random_device draw taken modulo 16; it is used for the direct
// upload's query signature and header signature.
std::string random_hex(size_t digits) {
  static const char hex[] = "0123456789abcdef";
  std::random_device rd;
  std::string out;
  for (size_t i = 0; i < digits; ++i) out += hex[rd() % 16];
  return out;
}

const char* yn(bool b) { return b ? "y" : "n"; }

// Sizes and part counts far beyond what a disk holds are refused before any arithmetic
// on them: a size near 2^64 plus a part count would wrap.
constexpr uint64_t kMaxUploadSize = uint64_t(1) << 50;  // 1 PiB
// Together with kMaxUploadSize this keeps (parts - 1) * part_size and the other sums below far
// from uint64_t's limit.
constexpr uint64_t kMaxParts = 10000;

// Rounds up, e.g. ceil_div(10, 4) = 2 + 1 = 3. b must not be zero; every caller here passes a
// count of at least 1 or a part size of at least 1.
uint64_t ceil_div(uint64_t a, uint64_t b) { return a / b + (a % b != 0); }

// The upload named by code when it belongs to the signed-in user.
std::optional<UploadRecord> own_upload(FunctionCall& call, const std::string& code) {
  // Another user's code answers exactly like an unknown one.
  auto r = call.service.uploads().find(code);
  if (!r || r->owner_id != call.user->id) return std::nullopt;
  return r;
}

// The folder of a path "a/b/name" (leading "/" allowed) below the user's root, its names
// matched exactly; Name becomes the last name. nullopt when a folder is missing or a name
// is empty, "." or "..".
std::optional<int64_t> folder_of_path(FunctionCall& call, std::string& name) {
  // Needs a non-empty name, which init_upload has already checked. Splitting "docs/work/x.txt"
  // gives docs, work and x.txt. A doubled or trailing "/" yields an empty name, which is refused
  // below.
  std::vector<std::string> names;
  for (size_t start = name[0] == '/' ? 1 : 0; start <= name.size();) {
    size_t end = name.find('/', start);
    names.push_back(name.substr(start, end == std::string::npos ? std::string::npos : end - start));
    if (end == std::string::npos) break;
    start = end + 1;
  }
  for (const auto& n : names)
    if (n.empty() || n == "." || n == "..") return std::nullopt;
  int64_t folder = 0;
  // Walks every name but the last from the root (0). Each must be an untrashed folder matched by
  // same_item_name; if several match, the last one in the listing wins.
  for (size_t i = 0; i + 1 < names.size(); ++i) {
    std::optional<int64_t> next;
    if (auto listing = call.service.files().listing(call.user->id, folder))
      for (const auto& c : listing->items)
        if (c.folder && !c.trashed && same_item_name(c.name, names[i])) next = c.id;
    if (!next) return std::nullopt;
    folder = *next;
  }
  name = names.back();
  return folder;
}

void init_upload(FunctionCall& call, Reply& reply) {
  auto error = [&](const std::string& text) { reply.answer("error", text); };
  // The checks run in a fixed order: argument count, fixed values, empty positions, name, folder,
  // size, time, file to replace, then parts. The first failure answers and nothing is created.
  if (call.arguments.size() != kInitArgCount) {
    error("Wrong number of arguments: " + std::to_string(call.arguments.size()) +
          " (26 expected).");
    return;
  }
  // The fixed positions catch a client whose arguments have slipped.
  if (call.arg(kFormat) != "xml" || call.arg(kStructType) != "g" || call.arg(kFlag15) != "y") {
    error("Unexpected value in a fixed position (5 \"xml\", 9 \"g\", 15 \"y\").");
    return;
  }
  for (size_t i : kAlwaysEmpty) {
    if (!call.arg(i).empty()) {
      error("Position " + std::to_string(i) + " must be empty.");
      return;
    }
  }
  // The client sends an empty position 18 for "no metadata", never "0".
  if (call.arg(kMetadata) == "0") return error("Position 18 is empty when there is no metadata.");
  std::string name = call.arg(kName);
  if (name.empty()) return error("File name is empty.");
  // The client sends the name with "/" for "\\" (a path may come); control characters
  // never make a name.
  if (std::any_of(name.begin(), name.end(), [](char c) { return static_cast<unsigned char>(c) < 0x20; }))
    return error("Invalid file name.");
  if (name != call.arg(kNameAgain)) return error("The file names in positions 0 and 4 differ.");
  std::optional<int64_t> folder;
  // A path is resolved only when no folder id is given. With a folder id, a name that contains "/"
  // is kept as it is.
  if (call.arg(kFolder).empty() && name.find('/') != std::string::npos) {
    // No folder but a path: the file goes into that existing folder below the root.
    folder = folder_of_path(call, name);
    if (!folder) return error("Folder not found.");
  } else {
    folder = parse_id(call.arg(kFolder));
  }
  // Both branches end here, so a folder reached from a path is also confirmed to have a listing
  // for this user.
  if (!folder || !call.service.files().listing(call.user->id, *folder))
    return error("Folder not found.");
  auto size = parse_count(call.arg(kSize));
  // Zero is a valid size. Such an upload is never split into parts, because the multi-stream
  // branch below requires a size above 0.
  if (!size || *size > kMaxUploadSize) return error("Invalid file size.");
  if (!call.arg(kTime).empty() && !is_date_text(call.arg(kTime)))
    return error("Invalid file time.");
  // A replace_id of 0 means no file to overwrite; a non-zero one is always the user's own file,
  // never a folder.
  int64_t replace_id = 0;
  if (!call.arg(kFileId).empty()) {
    auto id = parse_id(call.arg(kFileId));
    auto item = id ? call.service.files().item(*id) : std::nullopt;
    if (!item || item->folder || item->owner_id != call.user->id) return error("File not found.");
    replace_id = item->id;
  }
  const std::string multi = call.arg(kMultiStream);
  if (multi != "y" && multi != "n") return error("Position 24 must be \"y\" or \"n\".");
  std::optional<uint64_t> asked_parts;
  if (!call.arg(kPartCount).empty()) {
    asked_parts = parse_count(call.arg(kPartCount));
    // A part count is accepted only together with "y", must be at least 1, and must not exceed
    // kMaxParts.
    if (multi != "y" || !asked_parts || *asked_parts == 0)
      return error("Position 25 holds a part count only for a multi-stream upload.");
    if (*asked_parts > kMaxParts) return error("Invalid part count.");
  }

  UploadOptions options = call.service.uploads().options();
  UploadRecord draft;
  draft.owner_id = call.user->id;
  draft.folder_id = *folder;
  draft.name = name;
  draft.description = call.arg(kDescription);
  draft.tags = call.arg(kTags);
  draft.password = call.arg(kPassword);
  draft.local_time = call.arg(kTime);
  draft.metadata = call.arg(kMetadata);
  draft.replace_id = replace_id;
  draft.size = *size;
  draft.started = utc_now_text();
  draft.resume_allowed = options.resume_allowed;
  // Parts are offered only when the client asks, the options allow it and the file is not empty.
  // The client's count sets the part size only when options.part_size is 0. For example, size 10
  // with no count uses 4, giving part 3, totals ceil(10/3) = 4 and last part 10 - 3*3 = 1; with an
  // option part size of 4, totals are 3 and the last part is 2.
  if (multi == "y" && options.multi_stream && *size > 0) {
    uint64_t count = asked_parts.value_or(4);
    uint64_t part = options.part_size ? options.part_size : ceil_div(*size, count);
    draft.multi_stream = true;
    draft.part_size = part;
    draft.total_parts = ceil_div(*size, part);
    draft.last_part_size = *size - (draft.total_parts - 1) * part;
    draft.parallel_streams = options.parallel_streams;
  }
  // create assigns the code, and the direct path depends on it. That is why the direct fields are
  // set afterwards, and r = u copies the changed record back so the answer shows them.
  UploadRecord r = call.service.uploads().create(draft);
  if (options.direct) {
    call.service.uploads().modify(r.code, [&](UploadRecord& u) {
      u.direct = true;
      u.direct_method = options.direct_method;
      u.direct_path = "/bucket/" + u.code;
      u.direct_query = "sig=" + random_hex(24);
      u.direct_headers = options.direct_headers;
      // The signature header is appended after the configured headers.
      u.direct_headers.emplace_back("X-Storage-Signature", random_hex(32));
      r = u;
    });
  }

  auto root = reply.answer();
  add_text(root, "uploadcode", r.code);
  add_text(root, "resumeallowed", yn(r.resume_allowed));
  add_text(root, "directuploadsupport", yn(r.direct));
  if (r.direct) {
    auto d = root.append_child("directuploaddata");
    add_text(d, "scheme", call.service.storage_scheme());
    add_text(d, "host", call.service.storage_host());
    add_text(d, "method", r.direct_method);
    add_text(d, "path", r.direct_path);
    add_text(d, "query", r.direct_query);
    // Headers are joined with CRLF and no trailing break, e.g. "A: 1\r\nB: 2", then
    // base64-encoded.
    std::string lines;
    for (const auto& [header, value] : r.direct_headers)
      lines += (lines.empty() ? "" : "\r\n") + header + ": " + value;
    add_text(d, "headerslist", base64_encode(lines));
  }
  add_text(root, "mstreamuploadsupport", yn(r.multi_stream));
  if (r.multi_stream) {
    auto m = root.append_child("mstreamuploadoptions");
    add_text(m, "partsize", std::to_string(r.part_size));
    add_text(m, "lastpartsize", std::to_string(r.last_part_size));
    add_text(m, "limitparallelstreams", std::to_string(r.parallel_streams));
    add_text(m, "totalparts", std::to_string(r.total_parts));
  }
}

// getUploadStatus and getUploadStatusOnFail: upload code.
void upload_status(FunctionCall& call, Reply& reply) {
  auto r = own_upload(call, call.arg(0));
  if (!r) {
    reply.answer("error", "Upload not found.");
    return;
  }
  auto root = reply.answer();
  add_text(root, "uploadcode", r->code);
  add_text(root, "filesize", std::to_string(r->size));
  // The count of bytes saved from the start: the offset at which a resumed transfer
  // sends its first byte.
  add_text(root, "lastsavedbyte", std::to_string(r->saved_prefix()));
  // Any state other than Open counts as completed. "completsuccess" is present only then, and
  // "completerror" only for Failed.
  bool completed = r->state != UploadRecord::State::Open;
  add_text(root, "completed", yn(completed));
  if (completed) add_text(root, "completsuccess", yn(r->state == UploadRecord::State::Completed));
  if (r->state == UploadRecord::State::Failed) add_text(root, "completerror", r->error);
}

// "report.docx" -> "report_20240102030405.docx" (prefix "CONFLICT-" for a conflict).
std::string versioned_name(const std::string& name, const std::string& prefix) {
  // The stamp is every digit of utc_now_text, in order. A name with no dot, or whose only dot is
  // first (".profile"), gets the stamp at its end; otherwise the stamp goes before the extension.
  std::string stamp;
  for (char c : utc_now_text())
    if (isdigit(static_cast<unsigned char>(c))) stamp += c;
  size_t dot = name.rfind('.');
  if (dot == std::string::npos || dot == 0) return prefix + name + "_" + stamp;
  return prefix + name.substr(0, dot) + "_" + stamp + name.substr(dot);
}

// doCompleteUpload: upload code, "", "", "", completion kind ("directupload" or ""),
// size text.
void complete_upload(FunctionCall& call, Reply& reply) {
  auto error = [&](const std::string& text) { reply.answer("error", text); };
  auto r = own_upload(call, call.arg(0));
  // The checks come before any file change. Completed and Failed are caught before the size check,
  // so a repeated call reports the state rather than a mismatch.
  if (!r) return error("Upload not found.");
  for (size_t i : {1, 2, 3})
    if (!call.arg(i).empty()) return error("Position " + std::to_string(i) + " must be empty.");
  const std::string kind = call.arg(4);
  if (kind != "" && kind != "directupload") return error("Unknown completion kind.");
  if (r->state == UploadRecord::State::Completed) return error("Upload already completed.");
  if (r->state == UploadRecord::State::Failed) return error(r->error);
  // Compared as text against the decimal form of the announced size, so "010" does not match 10.
  if (call.arg(5) != std::to_string(r->size))
    return error("Size mismatch: " + call.arg(5) + " completed, " + std::to_string(r->size) +
                 " announced.");
  if (kind == "directupload" && !r->direct_received)
    return error("The direct upload did not reach the storage host.");
  // Every byte up to the announced size must already be saved; for a direct upload this follows
  // the direct_received check.
  if (r->saved_prefix() < r->size)
    return error("Upload incomplete: " + std::to_string(r->saved_prefix()) + " of " +
                 std::to_string(r->size) + " bytes saved.");

  FileStore& files = call.service.files();
  UploadStore& uploads = call.service.uploads();
  auto data = uploads.data_path(r->code);
  // Cuts the saved data to exactly the announced size before it becomes a file's content; any
  // failure stops here.
  if (::truncate(data.c_str(), off_t(r->size)) != 0) return error("Cannot store the file.");
  // The content replaced is kept, and listed among the file's versions.
  const auto replace_keeping = [&](int64_t id, const FileStore::Amend& amend) {
    const auto before = files.item(id);
    if (!before || before->folder) return false;
    const auto kept = call.service.next_version_file(id);
    if (!files.replace_content_from(id, data, kept, amend)) return false;
    call.service.records().versions.add_kept(id, before->name, kept, before->created, before->modified);
    return true;
  };

  // What the upload said of the file goes into the store with its content: one change.
  const std::string password_hash = r->password.empty() ? std::string() : hash_secret(r->password);
  // Runs inside the store's change. Description and tags replace any earlier extra entry with the
  // same key, and an empty value just removes it; the search functions read these extra entries
  // when an item's own fields are empty. The time and password are changed only when the upload
  // gave them.
  const FileStore::Amend describe = [&](Item& item) {
    if (!r->local_time.empty()) item.local_time = r->local_time;
    auto set_extra = [&](const std::string& key, const std::string& value) {
      std::erase_if(item.extra, [&](const auto& e) { return e.first == key; });
      if (!value.empty()) item.extra.emplace_back(key, value);
    };
    set_extra("fi_description", r->description);
    set_extra("fi_tags", r->tags);
    if (!password_hash.empty()) item.password_hash = password_hash;
  };
  std::string version_status;  // empty: no versioning happened
  int64_t id = 0;
  // Overwriting a named file leaves version_status empty, so "versioned_action" answers "0".
  if (r->replace_id) {
    // The client turned versioning off and named the file to overwrite.
    if (!replace_keeping(r->replace_id, describe)) return error("File not found.");
    id = r->replace_id;
  } else {
    std::optional<Item> same;
    bool folder_clash = false;
    // The kept listing of the folder, not a copy: an upload into a large folder costs
    // no more than one into a small one.
    static const std::vector<Item> kNone;
    const auto listing = files.listing(r->owner_id, r->folder_id);
    // A folder without a listing is searched as empty.
    for (const auto& it : listing ? listing->items : kNone) {
      // Any folder with the same name sets folder_clash; among files, the last match in the
      // listing is kept.
      if (!same_item_name(it.name, r->name)) continue;
      if (it.folder) folder_clash = true;
      else same = it;
    }
    // The versioning_outcome option can force "rename_fail" or "conflict". A forced "rename_fail"
    // with no clash of any kind changes nothing.
    std::string forced = uploads.options().versioning_outcome;
    std::string name = r->name;
    // A folder of the same name cannot be overwritten or versioned, so the file is stored under a
    // stamped name.
    if (folder_clash || (same && forced == "rename_fail")) {
      version_status = "rename_fail";
      name = versioned_name(r->name, "");
    } else if (same && (forced == "conflict" || same->modified > r->started ||
                        (!same->locker.empty() && same->locker != "0" && same->locker != r->owner_id))) {
      // Changed or locked by someone else since the upload began: both copies stay.
      version_status = "conflict";
      name = versioned_name(r->name, "CONFLICT-");
    } else if (same) {
      version_status = "versioned";
      if (!replace_keeping(same->id, describe)) return error("Cannot store the file.");
      id = same->id;
    }
    // Reached with no clash, or with a stamped name; a returned 0 means the file was not created.
    if (!id) {
      id = files.create_file_from(r->owner_id, r->folder_id, name, data, {}, describe);
      if (!id) return error("Folder not found.");
    }
  }

  auto item = files.item(id);
  if (!item) return error("Cannot store the file.");
  // From here on, a repeated completion is refused as already completed.
  uploads.modify(r->code, [&](UploadRecord& u) {
    u.state = UploadRecord::State::Completed;
    u.file_id = id;
  });

  auto root = reply.answer();
  write_item(call.service, root.append_child("file"), *item, {}, call.user->id);
  add_text(root, "versioned_action", version_status.empty() ? "0" : "1");
  if (!version_status.empty()) add_text(root, "version_status", version_status);
}

// The uploader script: POST "/cgi-bin/uploader/uploader1.cgi?<code>,0,<offset>" with a
// multipart body holding the file from offset on, or one part of a multi-stream upload
// named by its X-Range-From/-To/-PartNumber/-TotalParts headers.
void uploader(FunctionCall& call, Reply& reply) {
  const httplib::Request& req = call.request;
  // Every failure answers with "success" "n" and an HTTP status. Problems with the upload itself,
  // rather than the request, use 200.
  auto fail = [&](int http_status, const std::string& text) {
    add_text(reply.answer("error", text), "success", "n");
    reply.set_status(http_status);
  };
  if (call.method != "POST") return fail(405, "The uploader takes POST only.");
  size_t q = req.target.find('?');
  std::string query = q == std::string::npos ? std::string() : req.target.substr(q + 1);
  std::vector<std::string> fields;
  // "abc,0,100" gives three fields; the middle field is counted but its value is not checked.
  for (size_t start = 0;;) {
    size_t comma = query.find(',', start);
    fields.push_back(query.substr(start, comma == std::string::npos ? comma : comma - start));
    if (comma == std::string::npos) break;
    start = comma + 1;
  }
  if (fields.size() != 3) return fail(400, "The query must be <upload code>,0,<offset>.");
  const std::string code = fields[0];
  auto offset = parse_count(fields[2]);
  if (!offset) return fail(400, "The offset is not a number.");
  // A length must come first: the uploader never takes chunked bodies.
  if (!req.has_header("Content-Length"))
    return fail(411, "Content-Length required; chunked bodies are not accepted.");
  auto boundary = multipart_boundary(req.get_header_value("Content-Type"));
  if (!boundary) return fail(400, "The body must be multipart/form-data with a boundary.");
  // The code's form is checked before the lookup, and only an Open upload takes data.
  auto r = UploadStore::valid_code(code) ? call.service.uploads().find(code) : std::nullopt;
  if (!r || r->state != UploadRecord::State::Open) return fail(200, "Upload not found.");

  uint64_t start = 0, expected = 0;
  int64_t part_number = 0;
  const char* range_headers[] = {"X-Range-From", "X-Range-To", "X-Range-PartNumber",
                                 "X-Range-TotalParts"};
  bool any_range = false;
  for (const char* h : range_headers) any_range = any_range || req.has_header(h);
  // Any one of the four headers marks a part upload, and then all four must parse.
  if (any_range) {
    std::optional<uint64_t> v[4];
    for (int i = 0; i < 4; ++i) {
      v[i] = parse_count(req.get_header_value(range_headers[i]));
      if (!v[i]) return fail(400, std::string("Missing or bad header ") + range_headers[i] + ".");
    }
    uint64_t from = *v[0], to = *v[1], number = *v[2], total = *v[3];
    if (!r->multi_stream) return fail(200, "This upload was not offered in parts.");
    if (total != r->total_parts || number < 1 || number > total)
      return fail(200, "Part " + std::to_string(number) + " of " + std::to_string(total) +
                           " does not match the " + std::to_string(r->total_parts) + " parts.");
    // With part size 3, last part 1 and 4 parts: part 2 must cover bytes 3-5 and part 4 only byte
    // 9, where the last part's length is used.
    uint64_t want_from = (number - 1) * r->part_size;
    uint64_t want_len = number == total ? r->last_part_size : r->part_size;
    if (from != want_from || to + 1 != want_from + want_len)
      return fail(200, "Part " + std::to_string(number) + " must cover bytes " +
                           std::to_string(want_from) + "-" +
                           std::to_string(want_from + want_len - 1) + ".");
    // Parts always send the whole file: their path carries offset 0.
    if (*offset != 0) return fail(400, "A part's path carries the offset 0.");
    start = from;
    expected = want_len;
    part_number = int64_t(number);
  } else {
    // A new upload starts at 0, a resumed one at the bytes saved, which the client asked
    // for just before: any other offset is a client that lost count.
    if (*offset != r->saved_prefix())
      return fail(400, "Offset " + std::to_string(*offset) + " is not the " +
                           std::to_string(r->saved_prefix()) + " bytes saved.");
    // The offset must already equal the saved prefix, so std::min only keeps the subtraction from
    // going below zero.
    start = *offset;
    expected = r->size - std::min(r->size, *offset);
  }

  bool bad_field = false;
  std::optional<MultipartFileReader> body_reader;
  UploadWriter writer(call.service.uploads(), code, start, expected);
  // Data is taken only from the field "file_1" when it carries a file name. Data from any other
  // field sets bad_field and returns false, which stops the reading.
  body_reader.emplace(*boundary, [&](const char* data, size_t size) {
    if (body_reader->field_name() != "file_1" || !body_reader->has_file_name()) {
      bad_field = true;
      return false;
    }
    return writer.write(data, size);
  });
  bool read_ok = call.body->read([&](const char* data, size_t size) {
    return body_reader->feed(data, size);
  });
  // On a broken stream the handler flushes what arrived and returns without writing an answer.
  if (call.body->broken()) {
    writer.flush();  // keep what came; the core ends the connection after this
    return;
  }
  // finish is called only when reading succeeded, so an earlier failure keeps the error it already
  // has.
  if (read_ok && !body_reader->finish()) read_ok = false;
  bool flushed = writer.flush();
  // The file name is recorded even when a check below then fails.
  call.service.uploads().modify(code, [&](UploadRecord& u) {
    u.file_name = body_reader->file_name();
  });
  // bad_field is checked first, since it is what made the read fail; after it come the size limit,
  // the save, the body form, and a short body.
  if (bad_field) return fail(400, "The file must come in the form field \"file_1\" with a file name.");
  if (writer.over_limit())
    return fail(400, "More than the " + std::to_string(expected) + " bytes expected.");
  if (!flushed) return fail(500, "Cannot save the data.");
  if (!read_ok) return fail(400, "Malformed multipart body: " + body_reader->error());
  if (writer.written() != expected)
    return fail(400, "Incomplete data: " + std::to_string(writer.written()) + " of " +
                         std::to_string(expected) + " bytes.");
  // A part is recorded only once all of its bytes have arrived, and a part sent again is not
  // listed twice.
  if (part_number)
    call.service.uploads().modify(code, [&](UploadRecord& u) {
      if (std::find(u.parts_done.begin(), u.parts_done.end(), part_number) == u.parts_done.end())
        u.parts_done.push_back(part_number);
    });

  auto root = reply.answer();
  add_text(root, "success", "y");
  add_text(root, "uploadcode", code);
  // Read again from the store, so the answer shows the saved prefix after this write.
  auto now = call.service.uploads().find(code);
  add_text(root, "lastsavedbyte", std::to_string(now ? now->saved_prefix() : 0));
}

}  // namespace

void add_upload_functions(FunctionTable& table) {
  table.add({"doInitUpload", true, {kPassword}, {}, init_upload});
  table.add({"getUploadStatus", true, {}, {}, upload_status});
  table.add({"getUploadStatusOnFail", true, {}, {}, upload_status});
  table.add({"doCompleteUpload", true, {}, {}, complete_upload});
  // The uploader reads its own body through call.body, as a streaming path.
  table.add_streaming_path({"", "/cgi-bin/uploader/uploader1.cgi", uploader}, true);
}

}  // namespace testservice
