// An answer of the service: TTarvik::ProcessResponse over the bytes as the response
// stream holds them, then every record reader over the parsed answer.
//
// The function whose answer is read comes from the input's length (plain XML stays a
// usable seed): the two functions with rules of their own and an ordinary one.
#include "client/ascii_text.h"
#include "client/tarvik_api.h"
#include "client/tarvik_api_records.h"
#include "client/tarvik_api_settings.h"
#include "fuzz/fuzz_support.h"

#include <QCoreApplication>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace {

constexpr const char* kFunctions[] = {"getMyInfo", "getUploadStatusOnFail", "doCreateNewFolder"};
constexpr std::size_t kMaxElements = 2000;

void read_records(pugi::xml_node Root) {
  TFileInfo file;
  TItemInfo item;
  ReadTotalCount(Root);
  ReadFileInfoAnswer(Root, file, "7");
  ReadItemInfoAnswer(Root, item, "7");
  std::vector<TFileInfo> groups;
  ReadGroupList(Root, groups);
  std::vector<TShareLink> links;
  ReadShareLinks(Root, links);
  TUserInfo user;
  ResetUserInfo(user);
  std::string code;
  ReadUserInfo(Root, user, code);

  // Every element (up to a bound) through every reader of one element.
  std::vector<pugi::xml_node> pending{Root};
  std::size_t seen = 0;
  while (!pending.empty() && seen < kMaxElements) {
    const pugi::xml_node node = pending.back();
    pending.pop_back();
    ++seen;
    TFileInfo f;
    TItemInfo i, g;
    TFileComment c;
    TContact contact;
    TOnlineEditor editor;
    ReadFileInfo(node, f, "7");
    ReadItemInfo(node, i);
    ReadFileComment(node, c);
    ReadContact(node, contact);
    ReadOnlineEditor(node, editor);
    ReadGroupInfo(node, g);
    for (pugi::xml_node child = node.first_child(); child; child = child.next_sibling())
      if (child.type() == pugi::node_element) pending.push_back(child);
  }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv) {
  fuzz::UsePrivateHome();
  static QCoreApplication app(*argc, *argv);
  InitializeTarvikAPI();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* Data, std::size_t Size) {
  static TTarvik tarvik;
  const std::string text(reinterpret_cast<const char*>(Data), Size);
  // A call starts without a status text: an answer without one must not show an earlier one.
  tarvik.FXMLResponseStream.Assign("<response><status>ok</status><statusmessage/></response>");
  tarvik.ProcessResponse(false);
  FUZZ_CHECK(tarvik.LastStatus().empty());

  tarvik.FLastFunction = kFunctions[Size % 3];
  tarvik.FXMLResponseStream.Assign(text);
  const TResultType result = tarvik.ProcessResponse(false);
  FUZZ_CHECK(tarvik.FXMLResponseStream.Size() == 0);
  FUZZ_CHECK(result == rtOK || result == rtAPIError || result == rtConnectionError ||
             result == rtProxyError || result == rtNeedPassword || result == rtSignError ||
             result == rtTokenError);
  // A failure always says something.
  if (result != rtOK) FUZZ_CHECK(!ascii::trim(tarvik.LastStatus()).empty());
  if (const pugi::xml_node root = tarvik.FXMLResponse.document_element()) read_records(root);
  return 0;
}
