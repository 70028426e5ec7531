/*
 * Implements the string-sequence stream, the payloads built on it, the sending to the drive's
 * window and the process-name lists. Writing goes through EncodeSequenceString, which picks a tag
 * from the text's UTF-8 and UTF-16 lengths and escapes bytes that are not UTF-8 as lone low
 * surrogates; TStringSequenceReader walks a string_view with a cursor and turns each tag back into
 * UTF-8, giving those escapes back as their bytes. Each Write/Read pair fixes the order of its
 * strings, and optional trailing strings are found through AtEnd. TRememberedWindow keeps a found
 * window handle in an atomic so repeated sends skip the lookup.
 */
#include "client/drive_messages.h"

#include "client/qxutils.h"

#include <QString>
#include <QStringDecoder>

#include <algorithm>
#include <charconv>

namespace {

namespace msg = platform::messages;

// Windows-1252 for 0x80..0x9F (0 where the code page has no character); the rest of the
// upper half equals Latin-1.
constexpr char16_t kCp1252High[32] = {
    0x20AC, 0,      0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021,
    0x02C6, 0x2030, 0x0160, 0x2039, 0x0152, 0,      0x017D, 0,
    0,      0x2018, 0x2019, 0x201C, 0x201D, 0x2022, 0x2013, 0x2014,
    0x02DC, 0x2122, 0x0161, 0x203A, 0x0153, 0,      0x017E, 0x0178};

std::string AnsiToUtf8(std::string_view Bytes) {
  if (std::all_of(Bytes.begin(), Bytes.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; }))
    return std::string(Bytes);
  QString s;
  s.reserve(static_cast<qsizetype>(Bytes.size()));
  for (char c : Bytes) {
    const auto b = static_cast<unsigned char>(c);
    if (b >= 0x80 && b < 0xA0)
      s += QChar(kCp1252High[b - 0x80] ? kCp1252High[b - 0x80] : char16_t(QChar::ReplacementCharacter));
    else
      s += QChar(char16_t(b));
  }
  return s.toStdString();
}

// UTF-8 to UTF-16 keeping every character, a leading U+FEFF too (QString::fromUtf8 takes
// it for a byte-order mark and drops it); invalid sequences become U+FFFD.
QString FromUtf8Exactly(std::string_view Bytes) {
  // Stateless decodes each call on its own; ConvertInitialBom keeps a leading U+FEFF as a
  // character.
  QStringDecoder decoder(QStringConverter::Utf8, QStringConverter::Flag::Stateless |
                                                     QStringConverter::Flag::ConvertInitialBom);
  return decoder.decode(QByteArrayView(Bytes.data(), static_cast<qsizetype>(Bytes.size())));
}

// The UTF-16 form of Text that keeps every byte: well-formed UTF-8 sequences become
// their characters, and each byte outside one becomes the unpaired surrogate U+DC00 +
// byte (U+DC80..U+DCFF). A Linux file name is any bytes; its path must arrive as it left.
std::u16string Utf16KeepingBytes(std::string_view Text, bool* Escaped) {
  std::u16string out;
  out.reserve(Text.size());
  std::size_t i = 0;
  while (i < Text.size()) {
    const auto lead = static_cast<unsigned char>(Text[i]);
    std::size_t extra = 0;
    char32_t cp = lead, least = 0;
    // Two-byte leads start at 0xC2 because 0xC0 and 0xC1 can only give overlong forms.
    // Continuation bytes, 0xC0, 0xC1 and 0xF5..0xFF keep extra 0 and count as invalid below.
    if (lead >= 0xC2 && lead <= 0xDF) extra = 1, cp = lead & 0x1F, least = 0x80;
    else if ((lead & 0xF0) == 0xE0) extra = 2, cp = lead & 0x0F, least = 0x800;
    else if (lead >= 0xF0 && lead <= 0xF4) extra = 3, cp = lead & 0x07, least = 0x10000;
    // The size test makes sure every continuation byte the lead announces is present before any of
    // them is read.
    bool valid = lead < 0x80 || (extra > 0 && Text.size() - i > extra);
    for (std::size_t k = 1; valid && k <= extra; ++k) {
      const auto next = static_cast<unsigned char>(Text[i + k]);
      if ((next & 0xC0) != 0x80) valid = false;
      cp = (cp << 6) | (next & 0x3F);
    }
    // Refuses overlong forms (E0 80 80 gives 0, under 0x800), values past U+10FFFF and encoded
    // surrogates, which would not survive the trip back.
    if (valid && (cp < least || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF))) valid = false;
    // An invalid lead is always 0x80 or above, so its escape lies in U+DC80..U+DCFF. Only the lead
    // is consumed; the bytes after it are examined again and escaped on their own if they start
    // nothing valid.
    if (!valid) {
      *Escaped = true;
      out.push_back(static_cast<char16_t>(0xDC00 | lead));
      ++i;
      continue;
    }
    // Example U+1F600: cp - 0x10000 is 0xF600, giving the pair D83D DE00.
    if (cp >= 0x10000) {
      out.push_back(static_cast<char16_t>(0xD800 + ((cp - 0x10000) >> 10)));
      out.push_back(static_cast<char16_t>(0xDC00 + ((cp - 0x10000) & 0x3FF)));
    } else {
      out.push_back(static_cast<char16_t>(cp));
    }
    i += extra + 1;
  }
  return out;
}

void PutUtf8(std::string& Out, char32_t Cp) {
  if (Cp < 0x80) {
    Out.push_back(static_cast<char>(Cp));
  } else if (Cp < 0x800) {
    Out.push_back(static_cast<char>(0xC0 | (Cp >> 6)));
    Out.push_back(static_cast<char>(0x80 | (Cp & 0x3F)));
  } else if (Cp < 0x10000) {
    Out.push_back(static_cast<char>(0xE0 | (Cp >> 12)));
    Out.push_back(static_cast<char>(0x80 | ((Cp >> 6) & 0x3F)));
    Out.push_back(static_cast<char>(0x80 | (Cp & 0x3F)));
  } else {
    Out.push_back(static_cast<char>(0xF0 | (Cp >> 18)));
    Out.push_back(static_cast<char>(0x80 | ((Cp >> 12) & 0x3F)));
    Out.push_back(static_cast<char>(0x80 | ((Cp >> 6) & 0x3F)));
    Out.push_back(static_cast<char>(0x80 | (Cp & 0x3F)));
  }
}

// The text of UTF-16LE bytes, the inverse of Utf16KeepingBytes: U+DC80..U+DCFF alone give
// their byte back; any other unpaired surrogate is no character and reads as U+FFFD.
std::string Utf8KeepingBytes(std::string_view Bytes) {
  // An odd trailing byte is ignored.
  const std::size_t n = Bytes.size() / 2;
  auto unit = [&](std::size_t k) {
    return static_cast<char16_t>(static_cast<unsigned char>(Bytes[2 * k]) |
                                 (static_cast<unsigned char>(Bytes[2 * k + 1]) << 8));
  };
  std::string out;
  out.reserve(n);
  for (std::size_t k = 0; k < n; ++k) {
    const char16_t u = unit(k);
    // A pair is tried first; this loses no escape, because Utf16KeepingBytes never leaves a high
    // surrogate unpaired, so an escape never follows one.
    if (u >= 0xD800 && u <= 0xDBFF && k + 1 < n && unit(k + 1) >= 0xDC00 && unit(k + 1) <= 0xDFFF) {
      PutUtf8(out, 0x10000 + ((char32_t(u) - 0xD800) << 10) + (char32_t(unit(k + 1)) - 0xDC00));
      ++k;
    } else if (u >= 0xDC80 && u <= 0xDCFF) {
      out.push_back(static_cast<char>(u & 0xFF));
    } else if (u >= 0xD800 && u <= 0xDFFF) {
      PutUtf8(out, 0xFFFD);
    } else {
      PutUtf8(out, u);
    }
  }
  return out;
}

void PutLE32(std::string& Out, std::uint32_t Value) {
  // Little-endian: 0x12345678 goes out as 78 56 34 12.
  for (int i = 0; i < 4; ++i) Out.push_back(static_cast<char>((Value >> (8 * i)) & 0xFF));
}

// ASCII bytes, with the tag of their length.
void PutAnsi(std::string& Out, std::string_view Bytes) {
  // Texts over 255 bytes need the long tag's 32-bit length; shorter ones fit the short tag's
  // single length byte.
  if (Bytes.size() > 255) {
    Out.push_back(static_cast<char>(kSeqTagAnsiLong));
    PutLE32(Out, static_cast<std::uint32_t>(Bytes.size()));
  } else {
    Out.push_back(static_cast<char>(kSeqTagAnsiShort));
    Out.push_back(static_cast<char>(Bytes.size()));
  }
  Out.append(Bytes);
}

bool IsTextInList(const std::string& Name, const std::vector<std::string>& List) {
  // Exact, case-sensitive comparison: the name must already be in the lists' lower case.
  return std::find(List.begin(), List.end(), Name) != List.end();
}

}  // namespace

EStringSequenceError::EStringSequenceError(const std::string& What, std::size_t Offset)
    : std::runtime_error(What + " at byte " + std::to_string(Offset)), FOffset(Offset) {}

std::string EncodeSequenceString(const std::string& Text) {
  std::string out;
  // ASCII, the usual path or id, is its own UTF-8 and UTF-16 form, normalised: the
  // ANSI form below, without the conversions (a saved queue writes thousands).
  if (!Text.empty() && std::all_of(Text.begin(), Text.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; })) {
    PutAnsi(out, Text);
    return out;
  }
  bool escaped = false;
  const std::u16string exact = Utf16KeepingBytes(Text, &escaped);
  if (escaped) {
    // Not UTF-8: its UTF-16 form with the bytes kept, which reads back byte for byte.
    out.push_back(static_cast<char>(kSeqTagUtf16));
    PutLE32(out, static_cast<std::uint32_t>(exact.size()));
    for (char16_t u : exact) {
      out.push_back(static_cast<char>(u & 0xFF));
      out.push_back(static_cast<char>(u >> 8));
    }
    return out;
  }
  // Normalise first: the length rules compare the UTF-8 and UTF-16 forms of one text.
  const QString q = FromUtf8Exactly(Text);
  const QByteArray u = q.toUtf8();
  const std::size_t ulen = static_cast<std::size_t>(u.size());
  const std::size_t n = static_cast<std::size_t>(q.size());
  // UTF-8 is chosen only when shorter than the UTF-16 form: "aé" has 3 bytes against 2 units (3 <
  // 4) and goes as 0x14, while "é" alone has 2 bytes against 1 unit and goes as 0x12 with 01 00 00
  // 00 E9 00.
  if (ulen < 2 * n) {
    const bool high = std::any_of(u.begin(), u.end(), [](char c) { return static_cast<unsigned char>(c) >= 0x80; });
    if (high) {
      out.push_back(static_cast<char>(kSeqTagUtf8));
      PutLE32(out, static_cast<std::uint32_t>(ulen));
      out.append(u.constData(), ulen);
    } else {
      PutAnsi(out, std::string_view(u.constData(), ulen));
    }
    return out;
  }
  out.push_back(static_cast<char>(kSeqTagUtf16));
  PutLE32(out, static_cast<std::uint32_t>(n));
  // QString iterates UTF-16 code units, so a surrogate pair goes out as its two units and n counts
  // both.
  for (QChar c : q) {
    out.push_back(static_cast<char>(c.unicode() & 0xFF));
    out.push_back(static_cast<char>(c.unicode() >> 8));
  }
  return out;
}

void TStringSequenceWriter::WriteString(const std::string& Text) { FBytes += EncodeSequenceString(Text); }

std::string_view TStringSequenceReader::Take(std::size_t Count, const char* What) {
  // Compared against what remains rather than by adding Count to FPos, so a huge length read from
  // the data cannot wrap around; the error names the offset where the value's bytes would have
  // started.
  if (Count > FBytes.size() - std::min(FPos, FBytes.size()))
    throw EStringSequenceError(std::string("Unexpected end of data in ") + What, FPos);
  auto part = FBytes.substr(FPos, Count);
  FPos += Count;
  return part;
}

std::uint32_t TStringSequenceReader::ReadLength32() {
  const auto b = Take(4, "a length");
  std::uint32_t v = 0;
  // Builds the value from the highest byte down: 04 00 00 00 gives 4.
  for (int i = 3; i >= 0; --i) v = (v << 8) | static_cast<unsigned char>(b[static_cast<std::size_t>(i)]);
  return v;
}

std::uint8_t TStringSequenceReader::PeekByte() const {
  if (AtEnd()) throw EStringSequenceError("Unexpected end of data", FPos);
  return static_cast<std::uint8_t>(FBytes[FPos]);
}

std::uint8_t TStringSequenceReader::ReadByte() {
  const auto b = PeekByte();
  ++FPos;
  return b;
}

void TStringSequenceReader::ReadListMark(std::uint8_t Mark) {
  const std::size_t at = FPos;
  // The error offset is that of the byte that should have been the mark.
  if (ReadByte() != Mark)
    throw EStringSequenceError(Mark == kSeqListBegin ? "Missing list start" : "Missing list end", at);
}

std::string TStringSequenceReader::ReadString() {
  const std::size_t at = FPos;
  const std::uint8_t tag = ReadByte();
  switch (tag) {
    case kSeqTagAnsiShort: {
      const std::uint8_t len = ReadByte();
      return AnsiToUtf8(Take(len, "a string"));
    }
    case kSeqTagAnsiLong:
      return AnsiToUtf8(Take(ReadLength32(), "a string"));
    case kSeqTagUtf8: {
      const auto u = Take(ReadLength32(), "a string");
      return FromUtf8Exactly(u).toStdString();
    }
    case kSeqTagUtf16: {
      // The unit count is widened so doubling it cannot overflow 32 bits; Take then refuses a
      // count the remaining bytes cannot hold before anything is allocated.
      const std::uint64_t n = ReadLength32();
      return Utf8KeepingBytes(Take(static_cast<std::size_t>(2 * n), "a string"));
    }
    default:
      // The offset is that of the unknown tag itself.
      throw EStringSequenceError("Unknown value tag " + std::to_string(tag), at);
  }
}

// ---- Payloads ---------------------------------------------------------------------------

namespace {
constexpr std::string_view kBackslashLookAlike = "\xEF\xBC\xBC";  // U+FF3C FULLWIDTH REVERSE SOLIDUS
constexpr std::string_view kSlashLookAlike = "\xEF\xBC\x8F";      // U+FF0F FULLWIDTH SOLIDUS
}  // namespace

std::string ShownItemName(std::string Name) {
  // A name without either separator is returned without copying byte by byte.
  if (Name.find_first_of("/\\") == std::string::npos) return Name;
  std::string shown;
  shown.reserve(Name.size() + 8);
  for (const char c : Name) {
    if (c == '\\') shown += kBackslashLookAlike;
    else if (c == '/') shown += kSlashLookAlike;
    else shown += c;
  }
  return shown;
}

bool HasLookAlikeSeparator(std::string_view Name) {
  // Searches the UTF-8 bytes of the two look-alikes, so a name merely holding other wide
  // characters does not match.
  return Name.find(kBackslashLookAlike) != std::string_view::npos ||
         Name.find(kSlashLookAlike) != std::string_view::npos;
}

std::string WriteUploadRequest(const TUploadRequest& Request) {
  TStringSequenceWriter w;
  for (const auto* s : {&Request.FileId, &Request.ParentId, &Request.LocalName, &Request.DrivePath,
                        &Request.Password})
    w.WriteString(*s);
  // An empty Save is left out, and the reader then leaves Save empty, so both read back alike.
  if (!Request.Save.empty()) w.WriteString(Request.Save);
  return w.Bytes();
}

TUploadRequest ReadUploadRequest(std::string_view Bytes) {
  TStringSequenceReader r(Bytes);
  TUploadRequest q;
  // Fewer than five strings throws EStringSequenceError from ReadString.
  for (auto* s : {&q.FileId, &q.ParentId, &q.LocalName, &q.DrivePath, &q.Password}) *s = r.ReadString();
  if (!r.AtEnd()) q.Save = r.ReadString();
  return q;
}

std::string WriteUploadReport(const TItemInfo& Item, const TUploadOutcome& Outcome) {
  TStringSequenceWriter w;
  for (const auto* s : {&Item.Id, &Item.Name, &Item.FullName, &Item.CreationTime, &Item.LastAccessTime,
                        &Item.LastWriteTime, &Item.Size})
    w.WriteString(*s);
  w.WriteString(Outcome.Save);
  w.WriteString(Outcome.Uploaded ? "1" : "0");
  // More is written only when set; a reader at the end leaves it false.
  if (Outcome.More) w.WriteString("1");
  return w.Bytes();
}

TItemInfo ReadUploadReport(std::string_view Bytes, TUploadOutcome* Outcome) {
  TStringSequenceReader r(Bytes);
  TItemInfo item;
  // The kind does not travel; a report always names a file.
  item.Kind = fkFile;
  for (auto* s : {&item.Id, &item.Name, &item.FullName, &item.CreationTime, &item.LastAccessTime,
                  &item.LastWriteTime, &item.Size})
    *s = r.ReadString();
  TUploadOutcome outcome;
  // A report of only the seven item strings leaves the outcome at its defaults: Save empty,
  // Uploaded true, More false.
  if (!r.AtEnd()) {
    outcome.Save = r.ReadString();
    // Any text other than "0" counts as uploaded, while More needs exactly "1".
    outcome.Uploaded = r.ReadString() != "0";
    if (!r.AtEnd()) outcome.More = r.ReadString() == "1";
  }
  if (Outcome) *Outcome = outcome;
  return item;
}

std::string WriteNotifyMessage(TNotifyType Kind, const std::string& Text) {
  TStringSequenceWriter w;
  w.WriteString(std::to_string(static_cast<int>(Kind)));
  w.WriteString(Text);
  return w.Bytes();
}

TNotifyInfo ReadNotifyMessage(std::string_view Bytes) {
  TStringSequenceReader r(Bytes);
  const std::string kind = r.ReadString();
  TNotifyInfo info;
  info.Text = r.ReadString();
  int value = 0;
  const auto [end, ec] = std::from_chars(kind.data(), kind.data() + kind.size(), value);
  // from_chars must consume the whole text and the value must name a kind: "7", "3x" and "" all
  // leave neNone.
  if (ec == std::errc() && end == kind.data() + kind.size() && !kind.empty() && value >= neNone &&
      value <= neOtherError)
    info.Kind = static_cast<TNotifyType>(value);
  return info;
}

std::string WriteFileEditRequest(const TFileEditRequest& Request) {
  TStringSequenceWriter w;
  w.WriteString(Request.FileId);
  w.WriteString(Request.ToolName);
  return w.Bytes();
}

TFileEditRequest ReadFileEditRequest(std::string_view Bytes) {
  TStringSequenceReader r(Bytes);
  TFileEditRequest q;
  q.FileId = r.ReadString();
  q.ToolName = r.ReadString();
  return q;
}

std::string ReadVersioningNotice(std::string_view Bytes) { return CopyDataText(Bytes); }

// ---- Sending ----------------------------------------------------------------------------

msg::WindowHandle FindDriveWindow() { return msg::find_window(kDriveSettingsFormClass); }
msg::WindowHandle FindUploaderWindow() { return msg::find_window(kUploadsFormClass); }

std::optional<msg::LResult> TRememberedWindow::Send(const std::function<msg::WindowHandle()>& Find,
                                                    const TSend& SendTo, msg::WindowHandle& Window) {
  // The handle is loaded once, so the rest of the call works on one value even if another thread
  // changes FKnown meanwhile.
  const msg::WindowHandle before = FKnown.load();
  Window = before;
  if (before != 0)
    if (auto answer = SendTo(before)) return answer;
  Window = Find();
  // Stored even when 0, so a window that is gone is not tried first next time.
  FKnown = Window;
  // A fresh lookup that finds the same window that just gave no answer is not sent to again, so
  // one message never reaches one window twice.
  if (Window == 0 || Window == before) return std::nullopt;
  return SendTo(Window);
}

std::optional<msg::LResult> SendToDriveWindow(const std::string& MessageName, const std::string& Payload,
                                              msg::WindowHandle Sender, std::chrono::milliseconds Timeout) {
  // One remembered drive window per process, shared by every call; its initialisation is
  // thread-safe as a function-local static.
  static TRememberedWindow drive;
  const unsigned message = msg::register_message(MessageName);
  msg::WindowHandle found;
  return drive.Send(FindDriveWindow,
                    [&](msg::WindowHandle Window) {
                      return msg::send_copy_data(Window, Sender, message, Payload, Timeout);
                    },
                    found);
}

void SendNotifyToDrive(const std::string& Text, TNotifyType Kind, msg::WindowHandle Sender) {
  // The answer is dropped and the default timeout applies.
  SendToDriveWindow(kNotifyMessageName, WriteNotifyMessage(Kind, Text), Sender);
}

// ---- Processes ----------------------------------------------------------------------------

const std::vector<std::string> kTempCopyPrograms = {
    // desktop
    "acad.exe", "excel.exe", "winword.exe", "powerpnt.exe", "onenote.exe", "wordpad.exe",
    "notepad.exe", "revit.exe",
    // Linux: office suites that hold the document open while it is edited
    "soffice.bin", "soffice", "abiword", "gnumeric", "wps", "et", "wpp"};

const std::vector<std::string> kImmediateUploadPrograms = {
    // desktop
    "acrobat.exe", "msmpeng.exe", "pdfxedit.exe",
    // Linux: document viewers and virus scanners
    "evince", "okular", "atril", "xreader", "clamscan", "clamd"};

bool IsTempCopyProgram(const std::string& ProcessName) { return IsTextInList(ProcessName, kTempCopyPrograms); }
bool IsImmediateUploadProgram(const std::string& ProcessName) {
  return IsTextInList(ProcessName, kImmediateUploadPrograms);
}
