#include "drive/cloud_file.h"

#include "drive/drive_editor_files.h"
#include "platform/fskit_types.h"

#include <QString>

#include <algorithm>

namespace {

bool IsAscii(std::string_view Text) {
  return std::all_of(Text.begin(), Text.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
}

// Name with its extension (from the last ".") replaced by Ext.
std::string ChangeExtension(std::string_view Name, std::string_view Ext) {
  auto dot = Name.find_last_of('.');
  std::string base(dot == std::string_view::npos ? Name : Name.substr(0, dot));
  return base + std::string(Ext);
}

// The text from its third character on (empty when shorter).
std::string_view FromThird(std::string_view Text) { return Text.size() > 2 ? Text.substr(2) : std::string_view(); }

}  // namespace

std::string CloudNameKey(std::string_view Name) {
  if (IsAscii(Name)) {
    std::string key(Name);
    for (char& c : key)
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return key;
  }
  return QString::fromUtf8(Name.data(), static_cast<qsizetype>(Name.size())).toCaseFolded().toStdString();
}

bool SameCloudName(std::string_view A, std::string_view B) {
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

bool IsLockFileOf(std::string_view Name, std::string_view LockName) {
  const std::string n(Name);
  if (SameCloudName("~$" + n, LockName)) return true;
  if (!n.empty() && SameCloudName("~$" + n.substr(1), LockName)) return true;
  if (SameCloudName(".~lock." + n + "#", LockName)) return true;
  if (n.size() >= 4 && n.compare(n.size() - 4, 4, ".dwg") == 0 &&
      SameCloudName(ChangeExtension(n, ".dwl"), LockName))
    return true;
  return SameCloudName(FromThird(n), FromThird(LockName));
}

TCloudFile::TCloudFile(const std::string& ItemName, bool IsFolder) : FName(ItemName) {
  FAttributes = platform::fskit::kAttributeNotContentIndexed;
  if (IsFolder) {
    FAttributes |= platform::fskit::kAttributeDirectory;
    FItems = std::make_unique<TItems>();
  }
}

TCloudFile::~TCloudFile() { Clear(); }

void TCloudFile::Clear() {
  if (FItems) {
    // Take the children out first: a child that someone still holds keeps no link here.
    TItems children;
    children.swap(*FItems);
    for (auto& [key, child] : children) {
      child->Clear();
      child->FParent.reset();
    }
  }
  TimeLoaded = 0;
}

void TCloudFile::Add(const TCloudFilePtr& Node) {
  if (!FItems || !Node) return;
  (*FItems)[CloudNameKey(Node->FName)] = Node;
  Node->FParent = weak_from_this();
}

void TCloudFile::Remove() {
  if (auto parent = FParent.lock()) parent->Remove(shared_from_this());
}

void TCloudFile::Remove(const TCloudFilePtr& Node) {
  if (!FItems || !Node) return;
  auto it = FItems->find(CloudNameKey(Node->FName));
  // Only the node itself: another node may have taken the name meanwhile.
  if (it != FItems->end() && it->second == Node) {
    FItems->erase(it);
    Node->FParent.reset();
  }
}

void TCloudFile::Rename(const std::string& NewName) {
  if (NewName == FName) return;
  auto parent = FParent.lock();
  if (!parent) {
    FName = NewName;
    return;
  }
  auto self = shared_from_this();
  parent->Remove(self);
  FName = NewName;
  parent->Add(self);
}

bool TCloudFile::IsEmpty() const { return !FItems || FItems->empty(); }

bool TCloudFile::GetItemByName(std::string_view ItemName, TCloudFilePtr& Node) const {
  Node.reset();
  if (!FItems) return false;
  auto it = FItems->find(CloudNameKey(ItemName));
  if (it == FItems->end()) return false;
  Node = it->second;
  return true;
}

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

bool TCloudFile::GetItemByPreviousName(std::string_view ItemName, TCloudFilePtr& Node) const {
  Node.reset();
  if (!FItems) return false;
  for (const auto& [key, child] : *FItems)
    if (!child->FPreviousName.empty() && SameCloudName(child->FPreviousName, ItemName)) {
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
  if (exactCount == 1) Node = exact;
  else if (exactCount == 0 && looseCount == 1) Node = loose;
  return Node != nullptr;
}

std::vector<TCloudFilePtr> TCloudFile::Children() const {
  std::vector<TCloudFilePtr> out;
  if (!FItems) return out;
  out.reserve(FItems->size());
  for (const auto& [key, child] : *FItems) out.push_back(child);
  return out;
}

std::string TCloudFile::FullName() const {
  auto parent = FParent.lock();
  if (!parent) return FName;
  std::string path = parent->FullName();
  if (path.empty() || path.back() != '\\') path += '\\';
  std::string_view name = FName;
  if (!name.empty() && name.back() == '\\') name.remove_suffix(1);
  path += name;
  return path;
}

bool FindCloudFileIn(const TCloudFilePtr& Root, std::string_view Path, TCloudFilePtr& Node) {
  Node = Root;
  if (!Root) return false;
  TCloudFilePtr current = Root;
  std::size_t start = 0;
  while (start <= Path.size()) {
    std::size_t cut = Path.find('\\', start);
    if (cut == std::string_view::npos) cut = Path.size();
    std::string_view name = Path.substr(start, cut - start);
    start = cut + 1;
    if (name.empty()) continue;
    TCloudFilePtr next;
    if (!current->GetItemByName(name, next)) {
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
  return FindCloudFileIn(Root, cut == std::string_view::npos ? std::string_view() : Path.substr(0, cut + 1), Node);
}

bool FindFolderOrParentIn(const TCloudFilePtr& Root, std::string_view Path, TCloudFilePtr& Node) {
  if (FindCloudFileIn(Root, Path, Node)) return Node->IsFolder();
  return FindParentFolderIn(Root, Path, Node);
}
