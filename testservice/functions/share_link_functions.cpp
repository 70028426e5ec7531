// Share links and the functions that send them on (mail, a post, a fax), plus the pages
// the links lead to.
#include "testservice/functions/function_sets.h"
#include "testservice/functions/item_access.h"
#include "testservice/test_service.h"

namespace testservice {

namespace {

struct LinkRequest {
  std::string days, hours, minutes, password, short_form, download_limit;
};

// Makes a link for the item after the account's sharing rules; "" after answering an
// error.
std::string make_link(FunctionCall& call, Reply& reply, const Item& item, const LinkRequest& r,
                      ShareLink link) {
  auto days = parse_id(r.days), hours = parse_id(r.hours), minutes = parse_id(r.minutes);
  auto limit = parse_id(r.download_limit);
  if (!days || !hours || !minutes || !limit)
    return reply.answer("error", "Invalid share time or download limit."), std::string();
  if (!one_of(reply, r.short_form, {"y", "n"}, "short link switch")) return {};
  bool short_form = r.short_form == "y";
  const char* rule = short_form ? "pwdrequireforshortshare" : "pwdrequireforshare";
  if (r.password.empty() && user_option(*call.user, rule) == "y")
    return reply.answer("error", "A password is required to share a link."), std::string();
  int64_t seconds = *days * 86400 + *hours * 3600 + *minutes * 60;
  link.file_id = item.id;
  link.owner_id = call.user->id;
  link.expires = seconds > 0 ? utc_text_after(seconds) : std::string();
  link.download_limit = *limit;
  link.short_form = short_form;
  std::string code = call.service.records().links.add(link, r.password);
  return call.service.address() + (short_form ? "/s/" : "/share/") + code;
}

// getFileURL (RPC form): fi_id (ids separated by ","), days, hours, minutes, password,
// shorturl "y"/"n", downloadlimit, options ("withname", "|canupload" for a drop folder),
// infoname, infoemail, inforeason. One item answers "fi_url" and "fi_name"; several
// answer one "url" element each in "urls".
void file_url(FunctionCall& call, Reply& reply) {
  auto ids = parse_id_list(call.field("fi_id"));
  if (!ids) return (void)reply.answer("error", "File not found.");
  LinkRequest r{call.field("days"), call.field("hours"), call.field("minutes"),
                call.field("password"), call.field("shorturl"), call.field("downloadlimit")};
  ShareLink link;
  std::string options = call.field("options");
  for (size_t start = 0; start <= options.size();) {
    size_t bar = options.find('|', start);
    std::string word = options.substr(start, bar == std::string::npos ? std::string::npos : bar - start);
    if (word == "canupload") link.can_upload = true;
    else if (!word.empty() && word != "withname")
      return (void)reply.answer("error", "Invalid options.");
    if (bar == std::string::npos) break;
    start = bar + 1;
  }
  link.info_name = call.field("infoname");
  link.info_email = call.field("infoemail");
  link.info_reason = call.field("inforeason");
  std::vector<std::pair<std::string, std::string>> made;  // name, link
  for (int64_t id : *ids) {
    auto item = find_item(call, reply, std::to_string(id), Access::Write);
    if (!item) return;
    if (link.can_upload && !item->folder)
      return (void)reply.answer("error", "Only folders take uploads.");
    std::string url = make_link(call, reply, *item, r, link);
    if (url.empty()) return;
    made.emplace_back(item->name, url);
  }
  auto root = reply.answer();
  if (made.size() == 1) {
    add_text(root, "fi_url", made[0].second);
    add_text(root, "fi_name", made[0].first);
    return;
  }
  auto urls = root.append_child("urls");
  for (const auto& [name, url] : made) {
    auto u = urls.append_child("url");
    add_text(u, "fi_name", name);
    add_text(u, "fi_url", url);
  }
}

bool plausible_addresses(const std::string& text) {
  if (text.empty()) return false;
  size_t start = 0;
  while (start <= text.size()) {
    size_t end = text.find_first_of(",;", start);
    std::string one = text.substr(start, end == std::string::npos ? std::string::npos : end - start);
    while (!one.empty() && one.front() == ' ') one.erase(0, 1);
    while (!one.empty() && one.back() == ' ') one.pop_back();
    size_t at = one.find('@');
    if (at == std::string::npos || at == 0 || at + 1 == one.size()) return false;
    if (end == std::string::npos) break;
    start = end + 1;
  }
  return true;
}

// doSendEmail: file id; addresses; sender name; text; days; (unused); password; hours;
// minutes; "y"/"n" short link. Mails a new link.
void send_email(FunctionCall& call, Reply& reply) {
  if (!plausible_addresses(call.arg(1))) return (void)reply.answer("error", "Invalid e-mail address.");
  auto item = find_item(call, reply, call.arg(0), Access::Write);
  if (!item) return;
  LinkRequest r{call.arg(4), call.arg(7), call.arg(8), call.arg(6), call.arg(9), ""};
  std::string url = make_link(call, reply, *item, r, {});
  if (url.empty()) return;
  call.service.records().links.record(
      {"email", item->id, call.user->id, call.arg(1), call.arg(2) + "\n" + call.arg(3), url});
  reply.answer();
}

// doSendFileLinkToTwitter: file id; the text of the post.
void send_to_twitter(FunctionCall& call, Reply& reply) {
  auto item = find_item(call, reply, call.arg(0), Access::Write);
  if (!item) return;
  std::string url = make_link(call, reply, *item, {"", "", "", "", "n", ""}, {});
  if (url.empty()) return;
  call.service.records().links.record({"twitter", item->id, call.user->id, "", call.arg(1), url});
  reply.answer();
}

// doFaxDocuments: file id; recipients' numbers; header text. Only for accounts with
// faxing switched on.
void fax_documents(FunctionCall& call, Reply& reply) {
  if (user_option(*call.user, "enablefax") != "y")
    return (void)reply.answer("error", "Faxing is not enabled for this account.");
  if (call.arg(1).find_first_of("0123456789") == std::string::npos)
    return (void)reply.answer("error", "Invalid fax number.");
  auto item = find_item(call, reply, call.arg(0), Access::Read);
  if (!item) return;
  if (item->folder) return (void)reply.answer("error", "File not found.");
  call.service.records().links.record({"fax", item->id, call.user->id, call.arg(1), call.arg(2), ""});
  reply.answer();
}

// <address>/share/<code> and /s/<code>: the file behind a link. A password goes in a
// POST body ("password=..."), so it never shows in a target.
void open_link(FunctionCall& call, Reply& reply) {
  std::string code = call.path.substr(call.path.find('/', 1) + 1);
  std::string password;
  if (call.method == "POST")
    if (auto fields = parse_form_body(call.request.body)) password = form_field(*fields, "password");
  int64_t file_id = 0;
  switch (call.service.records().links.open(code, password, file_id)) {
    case ShareLinkStore::Open::Ok: break;
    case ShareLinkStore::Open::Unknown: return reply.http(404, "404 Not Found\n");
    case ShareLinkStore::Open::Expired: return reply.http(410, "This link has expired.\n");
    case ShareLinkStore::Open::WrongPassword: return reply.http(401, "A password is required.\n");
    case ShareLinkStore::Open::LimitReached:
      return reply.http(403, "The download limit has been reached.\n");
  }
  auto item = call.service.files().item(file_id);
  if (!item || item->folder || call.service.files().in_trash(file_id))
    return reply.http(404, "404 Not Found\n");
  reply.file_part(call.service.files().content_path(file_id), 0, uint64_t(item->size));
}

}  // namespace

void add_share_link_functions(FunctionTable& table) {
  table.add({"getFileURL", true, {}, {"password"}, file_url});
  table.add({"doSendEmail", true, {6}, {}, send_email});
  table.add({"doSendFileLinkToTwitter", true, {}, {}, send_to_twitter});
  table.add({"doFaxDocuments", true, {}, {}, fax_documents});
  table.add_path({"", "/share/", open_link});
  table.add_path({"", "/s/", open_link});
}

}  // namespace testservice
