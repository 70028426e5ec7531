/*
 * Implements the drive's name rules and its in-memory node tree. Names are matched through a key:
 * pure ASCII is upper-cased byte by byte, valid UTF-8 is upper-cased per code point, and other
 * bytes are kept behind a leading 0xFF. That key indexes each folder's child map, so Add, Remove
 * and Rename must keep the map key, FName and FParent in step. Children are owned by shared
 * pointers in the map, while each child links back up only through a weak pointer. One
 * process-wide counter stamps each placement or id change. The Find and Spell helpers walk
 * "\"-separated paths from a root, one child lookup at a time.
 */
#include "drive/cloud_file.h"

#include "drive/drive_editor_files.h"
#include "platform/fskit_types.h"

#include <QChar>

#include <algorithm>

namespace {

// True for empty text too. ASCII names take the fast paths in CloudNameKey and SameCloudName.
bool IsAscii(std::string_view Text) {
  return std::all_of(Text.begin(), Text.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
}

// Name with its extension (from the last ".") replaced by Ext.
std::string ChangeExtension(std::string_view Name, std::string_view Ext) {
  // Example: "a.b.txt" with ".pdf" gives "a.b.pdf", and "abc" with no dot gives "abc.pdf".
  auto dot = Name.find_last_of('.');
  std::string base(dot == std::string_view::npos ? Name : Name.substr(0, dot));
  return base + std::string(Ext);
}

// Text as code points; false when it is not well-formed UTF-8 (overlong forms, surrogates
// and values above U+10FFFF included).
bool DecodeUtf8(std::string_view Text, std::vector<char32_t>& Points) {
  Points.clear();
  std::size_t i = 0;
  while (i < Text.size()) {
    const unsigned char lead = static_cast<unsigned char>(Text[i]);
    int extra;
    char32_t point, least;
    // The lead byte sets the count of continuation bytes, the payload bits and the smallest value
    // that length may encode. For example, 0xC3 gives extra 1, point 3 and least 0x80. Stray
    // continuation bytes and leads of 0xF8 or more end in false.
    if (lead < 0x80) extra = 0, point = lead, least = 0;
    else if ((lead & 0xE0) == 0xC0) extra = 1, point = lead & 0x1F, least = 0x80;
    else if ((lead & 0xF0) == 0xE0) extra = 2, point = lead & 0x0F, least = 0x800;
    else if ((lead & 0xF8) == 0xF0) extra = 3, point = lead & 0x07, least = 0x10000;
    else return false;
    // Fewer than extra bytes remain after the lead, so a sequence cut short at the end is
    // rejected.
    if (Text.size() - i <= static_cast<std::size_t>(extra)) return false;
    for (int k = 1; k <= extra; ++k) {
      const unsigned char next = static_cast<unsigned char>(Text[i + k]);
      if ((next & 0xC0) != 0x80) return false;
      // Trace: for C3 A9, (3 << 6) | 0x29 gives 0xE9.
      point = (point << 6) | (next & 0x3F);
    }
    // The least check rejects overlong forms: C0 80 decodes to 0, which is below 0x80.
    if (point < least || point > 0x10FFFF || (point >= 0xD800 && point <= 0xDFFF)) return false;
    Points.push_back(point);
    i += static_cast<std::size_t>(extra) + 1;
  }
  return true;
}

// Writes Point in its shortest form: 0xE9 becomes 0xC3 0xA9.
void AppendUtf8(std::string& Out, char32_t Point) {
  if (Point < 0x80) {
    Out += static_cast<char>(Point);
  } else if (Point < 0x800) {
    Out += static_cast<char>(0xC0 | (Point >> 6));
    Out += static_cast<char>(0x80 | (Point & 0x3F));
  } else if (Point < 0x10000) {
    Out += static_cast<char>(0xE0 | (Point >> 12));
    Out += static_cast<char>(0x80 | ((Point >> 6) & 0x3F));
    Out += static_cast<char>(0x80 | (Point & 0x3F));
  } else {
    Out += static_cast<char>(0xF0 | (Point >> 18));
    Out += static_cast<char>(0x80 | ((Point >> 12) & 0x3F));
    Out += static_cast<char>(0x80 | ((Point >> 6) & 0x3F));
    Out += static_cast<char>(0x80 | (Point & 0x3F));
  }
}

// The text from its third character on (empty when shorter).
std::string_view FromThird(std::string_view Text) { return Text.size() > 2 ? Text.substr(2) : std::string_view(); }

}  // namespace

// Example: "a.Txt" gives "A.TXT" without any decoding.
std::string CloudNameKey(std::string_view Name) {
  std::string key;
  key.reserve(Name.size());
  if (IsAscii(Name)) {
    for (char c : Name) key += (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c;
    return key;
  }
  std::vector<char32_t> points;
  if (!DecodeUtf8(Name, points)) {
    // Bytes that are no UTF-8 stay themselves (ASCII letters aside): two such names that
    // differ in one byte stay two names, and the leading 0xFF, which UTF-8 never holds,
    // keeps them apart from every valid name.
    key += '\xFF';
    for (char c : Name) key += (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c;
    return key;
  }
  // QChar::toUpper maps one code point to one code point, so "ä" becomes "Ä" while "ß" stays a
  // single character.
  for (char32_t point : points) AppendUtf8(key, QChar::toUpper(point));
  return key;
}

bool SameCloudName(std::string_view A, std::string_view B) {
  // Equal-length ASCII names are lower-cased and compared in place, without building keys. Any
  // other pair falls back to comparing full keys.
  if (A.size() == B.size() && IsAscii(A) && IsAscii(B)) {
    for (std::size_t i = 0; i < A.size(); ++i) {
      char a = A[i], b = B[i];
      if (a >= 'A' && a <= 'Z') a = static_cast<char>(a - 'A' + 'a');
      if (b >= 'A' && b <= 'Z') b = static_cast<char>(b - 'A' + 'a');
      if (a != b) return false;
    }
    return true;
  }
  return CloudNameKey(A) == CloudNameKey(B);
}

bool IsValidUtf8(std::string_view Text) {
  std::vector<char32_t> points;
  return DecodeUtf8(Text, points);
}

// Tries the lock-name shapes in turn, each compared to LockName with SameCloudName: "~$" before
// the name, "~$" before the name without its first character, ".~lock." + name + "#", and for
// ".dwg" names the ".dwl" name.
bool IsLockFileOf(std::string_view Name, std::string_view LockName) {
  const std::string n(Name);
  if (SameCloudName("~$" + n, LockName)) return true;
  // Example: "Report.docx" pairs with "~$eport.docx".
  if (!n.empty() && SameCloudName("~$" + n.substr(1), LockName)) return true;
  if (SameCloudName(".~lock." + n + "#", LockName)) return true;
  if (n.size() >= 4 && n.compare(n.size() - 4, 4, ".dwg") == 0 &&
      SameCloudName(ChangeExtension(n, ".dwl"), LockName))
    return true;
  // Compares both names from their third character on: "Report.docx" and "~$port.docx" both give
  // "port.docx".
  return SameCloudName(FromThird(n), FromThird(LockName));
}

// Every node starts as not content indexed, and a folder also gets the directory attribute.
TCloudFile::TCloudFile(const std::string& ItemName, bool IsFolder) : FIsFolder(IsFolder), FName(ItemName) {
  FAttributes = platform::fskit::kAttributeNotContentIndexed;
  if (IsFolder) FAttributes |= platform::fskit::kAttributeDirectory;
}

// Clearing here cuts the parent links of any children that other holders keep alive.
TCloudFile::~TCloudFile() { Clear(); }

void TCloudFile::Clear() {
  if (FItems) {
    // Take the children out first: a child that someone still holds keeps no link here.
    TItems children;
    // Swapping empties the map before any child is touched, while FItems itself stays allocated.
    children.swap(*FItems);
    for (auto& [key, child] : children) {
      // Recurses, so a whole subtree is cleared depth first.
      child->Clear();
      child->FParent.reset();
    }
  }
  // Marks the listing as one to be taken again.
  TimeLoaded = 0;
  FFromKeptListing = false;
}

namespace {
// One counter for every tree in the process. Atomic increments keep each stamp unique and growing.
std::atomic<std::uint64_t> gTreeStamp{0};
}  // namespace

std::uint64_t TCloudFile::TreeStamp() { return gTreeStamp.load(); }
// Pre-increment returns the new count, so the first stamp is 1 and an FPlaced of 0 means the node
// was never placed.
std::uint64_t TCloudFile::NextTreeStamp() { return ++gTreeStamp; }

void TCloudFile::Add(const TCloudFilePtr& Node) {
  // A file takes no children, and a null Node is ignored.
  if (!FIsFolder || !Node) return;
  if (!FItems) FItems = std::make_unique<TItems>();
  (*FItems)[CloudNameKey(Node->FName)] = Node;
  // weak_from_this is empty unless this folder is owned by a shared pointer, as Create makes it.
  Node->FParent = weak_from_this();
  Node->FPlaced = NextTreeStamp();
}

void TCloudFile::Remove() {
  if (auto parent = FParent.lock()) parent->Remove(shared_from_this());
}

void TCloudFile::Remove(const TCloudFilePtr& Node) {
  if (!FItems || !Node) return;
  // The lookup uses the key of Node's current name, so the name must not change before removal;
  // Rename removes first, then renames.
  auto it = FItems->find(CloudNameKey(Node->FName));
  // Only the node itself: another node may have taken the name meanwhile.
  if (it != FItems->end() && it->second == Node) {
    FItems->erase(it);
    Node->FParent.reset();
  }
}

void TCloudFile::Rename(const std::string& NewName) {
  // A change of case only still goes through re-keying, which lands under the same key.
  if (NewName == FName) return;
  auto parent = FParent.lock();
  if (!parent) {
    FName = NewName;
    return;
  }
  // Holding self keeps the node alive between Remove and Add, while the parent's map does not own
  // it.
  auto self = shared_from_this();
  parent->Remove(self);
  FName = NewName;
  parent->Add(self);
}

bool TCloudFile::IsEmpty() const { return !FItems || FItems->empty(); }

// Node is reset first, so it is null whenever the result is false.
bool TCloudFile::GetItemByName(std::string_view ItemName, TCloudFilePtr& Node) const {
  Node.reset();
  if (!FItems) return false;
  auto it = FItems->find(CloudNameKey(ItemName));
  if (it == FItems->end()) return false;
  Node = it->second;
  return true;
}

// Ids are not keyed, so this is a linear scan that returns the first match in the map's
// unspecified order.
bool TCloudFile::GetItemById(std::string_view ItemId, TCloudFilePtr& Node) const {
  Node.reset();
  if (!FItems) return false;
  for (const auto& [key, child] : *FItems)
    if (child->FId == ItemId) {
      Node = child;
      return true;
    }
  return false;
}

// A function-local static lets the accessors return a reference when no TRareFields exists.
const std::string& TCloudFile::NoText() {
  static const std::string empty;
  return empty;
}

TCloudFile::TRareFields& TCloudFile::Rare() {
  if (!FRare) FRare = std::make_unique<TRareFields>();
  return *FRare;
}

void TCloudFile::SetPreviousName(const std::string& Value) {
  // Setting an empty value on a node without rare fields allocates nothing. Once allocated, the
  // fields stay, and empty values are stored. The same holds for each setter below.
  if (FRare || !Value.empty()) Rare().PreviousName = Value;
}

void TCloudFile::SetAsideFrom(const std::string& Value) {
  if (FRare || !Value.empty()) Rare().AsideFrom = Value;
}

void TCloudFile::SetPassword(const std::string& Value) {
  if (FRare || !Value.empty()) Rare().Password = Value;
}

void TCloudFile::SetPasswordAsked(TDateTime Value) {
  if (FRare || Value != 0) Rare().PasswordAsked = Value;
}

void TCloudFile::SetSetTimesBase(TDateTime Value) {
  if (FRare || Value != 0) Rare().SetTimesBase = Value;
}

// 0 is returned as is, skipping the round trip through Unix seconds that drops the fraction of a
// second.
TDateTime WholeSecond(TDateTime Value) { return Value == 0 ? 0 : UnixToDateTime(DateTimeToUnix(Value)); }

bool TCloudFile::GetItemByPreviousName(std::string_view ItemName, TCloudFilePtr& Node) const {
  Node.reset();
  if (!FItems) return false;
  for (const auto& [key, child] : *FItems)
    if (!child->PreviousName().empty() && SameCloudName(child->PreviousName(), ItemName)) {
      Node = child;
      return true;
    }
  return false;
}

bool TCloudFile::GetItemByLockName(std::string_view LockItemName, TCloudFilePtr& Node) const {
  Node.reset();
  if (!FItems) return false;
  // The children's order means nothing, so "the first" match is no answer when several
  // documents pair with the lock: one exact pairing wins over loose ones, and anything
  // still ambiguous pairs with none (the wrong document would be locked).
  TCloudFilePtr exact, loose;
  // Counting matches, not just keeping the last one, tells one pairing from several.
  int exactCount = 0, looseCount = 0;
  for (const auto& [key, child] : *FItems) {
    switch (PairLockFile(child->FName, LockItemName)) {
      case TLockPairing::Exact:
        exact = child;
        ++exactCount;
        break;
      case TLockPairing::Loose:
        loose = child;
        ++looseCount;
        break;
      case TLockPairing::None:
        break;
    }
  }
  // Example: exact 0 with loose 2 gives no node, and exact 1 with loose 3 gives the exact one.
  if (exactCount == 1) Node = exact;
  else if (exactCount == 0 && looseCount == 1) Node = loose;
  return Node != nullptr;
}

std::vector<TCloudFilePtr> TCloudFile::Children() const {
  std::vector<TCloudFilePtr> out;
  if (!FItems) return out;
  out.reserve(FItems->size());
  // Copies the shared pointers, so the children stay alive for the caller even if they are later
  // removed from this folder.
  for (const auto& [key, child] : *FItems) out.push_back(child);
  return out;
}

// Recurses up the parent chain. With a root named "\", its child "a" gives "\a" and that child's
// child "b" gives "\a\b".
std::string TCloudFile::FullName() const {
  auto parent = FParent.lock();
  if (!parent) return FName;
  std::string path = parent->FullName();
  if (path.empty() || path.back() != '\\') path += '\\';
  std::string_view name = FName;
  // A name ending in "\" loses that one character, so no doubled separator appears.
  if (!name.empty() && name.back() == '\\') name.remove_suffix(1);
  path += name;
  return path;
}

bool FindCloudFileIn(const TCloudFilePtr& Root, std::string_view Path, TCloudFilePtr& Node) {
  // Node starts as Root, so an empty or all-separator path finds the root itself.
  Node = Root;
  if (!Root) return false;
  TCloudFilePtr current = Root;
  std::size_t start = 0;
  // The <= lets the segment after the last "\" be read; a trailing "\" yields an empty name, which
  // is skipped. For example, "\a\b" reads "", "a" and then "b".
  while (start <= Path.size()) {
    std::size_t cut = Path.find('\\', start);
    if (cut == std::string_view::npos) cut = Path.size();
    std::string_view name = Path.substr(start, cut - start);
    start = cut + 1;
    if (name.empty()) continue;
    TCloudFilePtr next;
    if (!current->GetItemByName(name, next)) {
      // After a miss, Node is null rather than the last folder reached.
      Node.reset();
      return false;
    }
    current = std::move(next);
  }
  Node = current;
  return true;
}

bool FindParentFolderIn(const TCloudFilePtr& Root, std::string_view Path, TCloudFilePtr& Node) {
  auto cut = Path.find_last_of('\\');
  // The parent path keeps its trailing "\", which FindCloudFileIn skips: "\a\b" looks up "\a\",
  // and a path with no "\" looks up "", which gives the root.
  return FindCloudFileIn(Root, cut == std::string_view::npos ? std::string_view() : Path.substr(0, cut + 1), Node);
}

bool FindFolderOrParentIn(const TCloudFilePtr& Root, std::string_view Path, TCloudFilePtr& Node) {
  // A found file gives false with Node still set to that file, while a missing item falls back to
  // its parent folder.
  if (FindCloudFileIn(Root, Path, Node)) return Node->IsFolder();
  return FindParentFolderIn(Root, Path, Node);
}

std::string SpellLikeTree(const TCloudFilePtr& Root, std::string_view Path, bool KeepLastName) {
  std::vector<std::string_view> names;
  for (std::size_t start = 0; start <= Path.size();) {
    std::size_t cut = Path.find('\\', start);
    if (cut == std::string_view::npos) cut = Path.size();
    if (cut > start) names.push_back(Path.substr(start, cut - start));
    start = cut + 1;
  }
  std::string out;
  TCloudFilePtr current = Root;
  for (std::size_t i = 0; i < names.size(); ++i) {
    TCloudFilePtr next;
    // Once a name is unknown, current becomes null and every later name is copied as given.
    const bool spell = current && !(KeepLastName && i + 1 == names.size()) && current->GetItemByName(names[i], next);
    out += '\\';
    out += spell ? std::string_view(next->Name()) : names[i];
    current = spell ? std::move(next) : nullptr;
  }
  // Each name gets a "\" prefix, so "a\\b" with unknown names gives "\a\b", and an empty path
  // gives "\".
  return out.empty() ? std::string("\\") : out;
}
