// The attachment rule of the actions add-in in Outlook: the defaults file turns it on,
// every inspector gets a wrapper and every mail in one an event server, and a file
// attached by value is refused.
#include "office/tests/addin_fixture.h"

#include "office/office_object_model.h"

#include <filesystem>

namespace fake_host {
namespace {

using namespace office_model;

// The exact text the add-in must show when it refuses an attachment; the refused cases compare it
// byte for byte, so the CR LF inside it must match too.
constexpr const char* kRefusal =
    "File attachments are not allowed, according to sharing policies.\r\nPlease use some of the Velmo Secure Share "
    "options.";

// The inspector exposes the _Inspector interface, and its CurrentItem property returns Item; that
// property is how the add-in reaches the object shown in an inspector.
Object Inspector(const std::string& Name, const Object& Item) {
  auto inspector = Make(Name, {std::string(IID__Inspector)});
  inspector->Set("CurrentItem", std::shared_ptr<hostmodel::IDispatch>(Item));
  return inspector;
}

// An object counts as a mail only by exposing _MailItem; the contact in the open-to-close test
// lacks it and so gets a wrapper but no event server.
Object MailItem(const std::string& Name) { return Make(Name, {std::string(IID__MailItem)}); }

// Outlook with its inspector collection holding Open.
struct FakeOutlook {
  Object App = MakeApplication("Outlook", "16.0");
  Object Inspectors = Make("Inspectors", {std::string(IID__Inspectors)});
  std::vector<Object> Open;

  // Count and Item are answered live from Open. Pushing into Open before Connect gives an
  // inspector that is already open at connection, while NewInspector adds one afterwards with an
  // event.
  FakeOutlook() {
    App->Set("Inspectors", std::shared_ptr<hostmodel::IDispatch>(Inspectors));
    Inspectors->On("Count", [this](Args&, Variant& R) {
      R = Variant(static_cast<std::int64_t>(Open.size()));
      return hostmodel::S_OK;
    });
    Inspectors->On("Item", [this](Args& A, Variant& R) {
      const auto i = A.at(0).AsInt();
      // Item is 1-based: with two open inspectors, Item(1) is Open[0] and Item(2) is Open[1],
      // while 0 or 3 returns E_INVALIDARG.
      if (i < 1 || i > static_cast<std::int64_t>(Open.size())) return hostmodel::E_INVALIDARG;
      R = Variant(std::shared_ptr<hostmodel::IDispatch>(Open[i - 1]));
      return hostmodel::S_OK;
    });
  }
  // A new inspector opens.
  void NewInspector(const Object& I) {
    // The inspector is pushed before the event is raised, so a handler that reads Count or Item
    // during NewInspector already sees it.
    Open.push_back(I);
    Args params{Variant(std::shared_ptr<hostmodel::IDispatch>(I))};
    Inspectors->Raise(std::string(DIID_InspectorsEvents), DISPID_NewInspector, params);
  }
  void Close(const Object& I) {
    Args none;
    I->Raise(std::string(DIID_InspectorEvents), DISPID_InspectorClose, none);
    std::erase(Open, I);
  }
};

// Outlook asks before it adds Attachment to Mail; whether the add-in cancelled.
bool Attach(const Object& Mail, const Object& Attachment) {
  // The second argument is the Cancel flag and starts false. A handler that refuses sets it, and
  // it is read back after the event, so with no handler connected the result stays false.
  Args params{Variant(std::shared_ptr<hostmodel::IDispatch>(Attachment)), Variant(false)};
  Mail->Raise(std::string(DIID_ItemEvents_10), DISPID_BeforeAttachmentAdd, params);
  return params[1].AsBool();
}

// A single attachment scenario: Type, FileName, TemporaryPath and the content id each supply a
// value or, when empty, a read failure. Refused is the expected Cancel result.
struct AttachmentCase {
  const char* Name;
  Variant Type;
  Variant FileName;
  Variant ContentId;  // empty Variant: the property is missing (reading it fails)
  Variant TemporaryPath;
  bool Refused;
};

// Builds the attachment together with a PropertyAccessor that answers the content-id query, so
// each case controls every property the rule reads.
Object MakeAttachment(const AttachmentCase& C) {
  auto attachment = Make("Attachment", {std::string(IID_Attachment)});
  auto set = [&](const char* Member, const Variant& V) {
    // An empty Variant makes reading the member fail, whereas Variant("") is a readable empty
    // string. The cases use both and expect different outcomes.
    if (V.IsEmpty()) attachment->Fail(Member);
    else attachment->Set(Member, V);
  };
  set("Type", C.Type);
  set("FileName", C.FileName);
  set("GetTemporaryFilePath", C.TemporaryPath);
  auto accessor = Make("PropertyAccessor");
  // The lambda captures a copy of the content id, so the accessor stays valid after C goes away.
  const Variant id = C.ContentId;
  accessor->On("GetProperty", [id](Args& A, Variant& R) {
    // Only a single argument naming PR_ATTACH_CONTENT_ID is answered; any other call gets
    // E_INVALIDARG.
    if (A.size() != 1 || A[0].AsString() != PR_ATTACH_CONTENT_ID) return hostmodel::E_INVALIDARG;
    if (id.IsEmpty()) return hostmodel::E_FAIL;  // the property is not there
    R = id;
    return hostmodel::S_OK;
  });
  attachment->Set("PropertyAccessor", std::shared_ptr<hostmodel::IDispatch>(accessor));
  return attachment;
}

class OfficeOutlookRule : public ActionsAddinTest {};

TEST_F(OfficeOutlookRule, FilesByValueAreRefusedAndOthersAllowed) {
  // The Label key next to SuppressAttachments=1 shows that other keys in the defaults file do not
  // switch the rule off.
  WriteDefaults("[Default]\r\nLabel=Tarvik\r\n[Office]\r\nSuppressAttachments=1\r\n");
  FakeOutlook outlook;
  auto mail = MailItem("Mail");
  // The inspector is open before Connect, so the add-in must find it through Count and Item at
  // connection; the single ItemEvents_10 connection on the mail asserts that it did.
  outlook.Open.push_back(Inspector("Inspector1", mail));
  auto addin = Connect(outlook.App);
  ASSERT_EQ(mail->Connections(std::string(DIID_ItemEvents_10)), 1);

  // Across these rows, refusal happens only for type 1 with a readable, non-empty file name and
  // temporary path, and a content id that is missing or empty. A body picture with a content id,
  // types 5 and 4, and any unreadable property all pass.
  const AttachmentCase cases[] = {
      {"a file dropped on the mail", Variant(1), Variant("report.pdf"), Variant(), Variant("/tmp/x/report.pdf"), true},
      {"a file with an empty content id", Variant(1), Variant("r.pdf"), Variant(""), Variant("/tmp/r.pdf"), true},
      {"a picture in the body", Variant(1), Variant("image001.png"), Variant("image001.png@01D"), Variant("/t/i.png"),
       false},
      {"an Outlook item", Variant(5), Variant("Meeting.msg"), Variant(), Variant("/tmp/m.msg"), false},
      {"a link", Variant(4), Variant("doc"), Variant(), Variant("/tmp/doc"), false},
      {"no file name", Variant(1), Variant(""), Variant(), Variant("/tmp/x"), false},
      {"no temporary file", Variant(1), Variant("r.pdf"), Variant(), Variant(""), false},
      {"type unreadable", Variant(), Variant("r.pdf"), Variant(), Variant("/tmp/r.pdf"), false},
      {"temporary path unreadable", Variant(1), Variant("r.pdf"), Variant(), Variant(), false},
  };
  for (const auto& c : cases) {
    // Clearing before each case ties the count of shown messages to this attachment alone.
    Desktop.Shown.clear();
    EXPECT_EQ(Attach(mail, MakeAttachment(c)), c.Refused) << c.Name;
    if (c.Refused) {
      ASSERT_EQ(Desktop.Shown.size(), 1u) << c.Name;
      EXPECT_EQ(Desktop.Shown[0].Text, kRefusal);
      EXPECT_EQ(Desktop.Shown[0].Caption, "Velmo Actions");
      EXPECT_EQ(Desktop.Shown[0].Icon, hostmodel::MessageIcon::Information);
      EXPECT_EQ(Desktop.Shown[0].Owner, Desktop.Foreground);
    } else {
      EXPECT_TRUE(Desktop.Shown.empty()) << c.Name;
    }
  }
}

TEST_F(OfficeOutlookRule, TheDefaultsFileDecides) {
  // Per these rows, the key matches in any section and in any letter case. The value must be
  // exactly 1: "true" and " 1" are rejected. When the key appears twice, the first value decides.
  const std::pair<const char*, bool> files[] = {
      {"[Default]\r\nSuppressAttachments=1\r\n", true},
      {"[Anything]\nsuppressattachments=1\n", true},
      {"SUPPRESSATTACHMENTS=1", true},
      {"[Default]\r\nSuppressAttachments=true\r\n", false},
      {"[Default]\r\nSuppressAttachments= 1\r\n", false},
      {"[Default]\r\nSuppressAttachments=0\r\nSuppressAttachments=1\r\n", false},  // the first one counts
      {"[Default]\r\nLabel=Tarvik\r\n", false},
  };
  const AttachmentCase file{"file", Variant(1), Variant("a.pdf"), Variant(), Variant("/tmp/a.pdf"), true};
  for (const auto& [text, on] : files) {
    WriteDefaults(text);
    FakeOutlook outlook;
    auto mail = MailItem("Mail");
    outlook.Open.push_back(Inspector("Inspector1", mail));
    auto addin = Connect(outlook.App);
    // The collection's events are connected only when the rule is on, and the attach result
    // follows the same switch.
    EXPECT_EQ(outlook.Inspectors->Connections(std::string(DIID_InspectorsEvents)), on ? 1 : 0) << text;
    EXPECT_EQ(Attach(mail, MakeAttachment(file)), on) << text;
  }
  // A file that does not decrypt, and none at all.
  for (const bool present : {true, false}) {
    // The file is written plainly rather than through WriteDefaults, so it does not decrypt; with
    // present false it is simply absent. Either way no collection events are connected.
    std::filesystem::remove(Folder() + "/Velmo.Default.ini");
    if (present) std::ofstream(Folder() + "/Velmo.Default.ini") << "SuppressAttachments=1\r\n";
    FakeOutlook outlook;
    auto addin = Connect(outlook.App);
    EXPECT_EQ(outlook.Inspectors->Connections(std::string(DIID_InspectorsEvents)), 0);
  }
}

TEST_F(OfficeOutlookRule, InspectorsAreWatchedFromOpenToClose) {
  WriteDefaults("SuppressAttachments=1");
  FakeOutlook outlook;
  auto first = MailItem("Mail1");
  auto firstInspector = Inspector("Inspector1", first);
  outlook.Open.push_back(firstInspector);
  auto addin = Connect(outlook.App);
  const std::string inspectorEvents(DIID_InspectorEvents), itemEvents(DIID_ItemEvents_10);
  // The inspector that was open at connection is wrapped, just like the ones that arrive later.
  EXPECT_EQ(firstInspector->Connections(inspectorEvents), 1);

  auto second = MailItem("Mail2");
  auto secondInspector = Inspector("Inspector2", second);
  outlook.NewInspector(secondInspector);
  auto contact = Make("Contact");  // no mail: a wrapper but no rule
  auto contactInspector = Inspector("Inspector3", contact);
  outlook.NewInspector(contactInspector);
  EXPECT_EQ(secondInspector->Connections(inspectorEvents), 1);
  EXPECT_EQ(second->Connections(itemEvents), 1);
  EXPECT_EQ(contactInspector->Connections(inspectorEvents), 1);
  EXPECT_EQ(contact->Connections(itemEvents), 0);

  const AttachmentCase file{"file", Variant(1), Variant("a.pdf"), Variant(), Variant("/tmp/a.pdf"), true};
  // A mail opened after connection is covered by the rule as well.
  EXPECT_TRUE(Attach(second, MakeAttachment(file)));

  // Closing removes exactly its wrapper and disconnects it and its mail, inside the
  // close event itself (the host holds no reference while it delivers).
  outlook.Close(secondInspector);
  EXPECT_EQ(secondInspector->Connections(inspectorEvents), 0);
  EXPECT_EQ(second->Connections(itemEvents), 0);
  EXPECT_EQ(firstInspector->Connections(inspectorEvents), 1);
  EXPECT_EQ(first->Connections(itemEvents), 1);
  EXPECT_FALSE(Attach(second, MakeAttachment(file)));  // nobody listens any more
  outlook.Close(secondInspector);                      // a second close is nothing
  outlook.Close(contactInspector);
  outlook.Close(firstInspector);
  EXPECT_EQ(first->Connections(itemEvents), 0);
  EXPECT_EQ(Module->CanUnloadNow(), hostmodel::S_FALSE);  // the add-in itself still lives

  // Disconnection lets go of the collection too.
  outlook.NewInspector(Inspector("Inspector4", MailItem("Mail4")));
  Args custom;
  // Inspector4 is still open when the add-in disconnects, so disconnection must release both the
  // collection's events and that inspector's events.
  EXPECT_EQ(addin->OnDisconnection(hostmodel::ext_dm_UserClosed, custom), hostmodel::S_OK);
  EXPECT_EQ(outlook.Inspectors->Connections(std::string(DIID_InspectorsEvents)), 0);
  EXPECT_EQ(outlook.Open.back()->Connections(inspectorEvents), 0);
  // Once the last reference to the add-in is dropped, CanUnloadNow turns to S_OK, so no object of
  // the module is left alive.
  addin.reset();
  EXPECT_EQ(Module->CanUnloadNow(), hostmodel::S_OK);
}

TEST_F(OfficeOutlookRule, WithTheRuleOffNothingIsWatched) {
  // No WriteDefaults call here, so the rule stays off. The call-log scan also checks that the
  // add-in never asks for the Inspectors collection.
  FakeOutlook outlook;
  auto mail = MailItem("Mail");
  auto inspector = Inspector("Inspector1", mail);
  outlook.Open.push_back(inspector);
  auto addin = Connect(outlook.App);
  EXPECT_EQ(outlook.Inspectors->Connections(std::string(DIID_InspectorsEvents)), 0);
  EXPECT_EQ(inspector->Connections(std::string(DIID_InspectorEvents)), 0);
  EXPECT_EQ(mail->Connections(std::string(DIID_ItemEvents_10)), 0);
  for (const auto& call : CallLog()) EXPECT_EQ(call.find("Inspectors"), std::string::npos) << call;
}

// Word with the rule file present watches nothing either: the rule is Outlook's.
TEST_F(OfficeOutlookRule, OnlyOutlookIsWatched) {
  WriteDefaults("SuppressAttachments=1");
  // A Word host that does have an Inspectors property; it is still never connected.
  auto word = MakeApplication("Microsoft Word", "16.0");
  auto inspectors = Make("Inspectors");
  word->Set("Inspectors", std::shared_ptr<hostmodel::IDispatch>(inspectors));
  auto addin = Connect(word);
  EXPECT_EQ(inspectors->Connections(std::string(DIID_InspectorsEvents)), 0);
}

}  // namespace
}  // namespace fake_host
