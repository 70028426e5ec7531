// Comments on files and the address of a file's annotations.
#include "testservice/functions/function_sets.h"
#include "testservice/functions/item_access.h"
#include "testservice/test_service.h"

namespace testservice {

namespace {

bool blank(const std::string& text) { return text.find_first_not_of(" \t\r\n") == std::string::npos; }

// getFileComments: file id. Every comment of the file, oldest first.
void file_comments(FunctionCall& call, Reply& reply) {
  auto item = find_item(call, reply, call.arg(0), Access::Read);
  if (!item) return;
  auto list = reply.answer().append_child("comments");
  for (const auto& c : call.service.records().comments.of_file(item->id)) {
    auto node = list.append_child("comment");
    auto author = call.service.users().find_id(c.user_id);
    add_text(node, "fc_id", std::to_string(c.id));
    add_text(node, "fi_id", std::to_string(c.file_id));
    add_text(node, "comment", c.text);
    add_text(node, "commentedat", c.time);
    add_text(node, "us_id", c.user_id);
    add_text(node, "us_name", author ? shown_name(*author) : std::string());
    add_text(node, "us_login", author ? author->login : std::string());
    add_text(node, "us_email", author ? author->email : std::string());
    add_text(node, "canedit", c.user_id == call.user->id ? "y" : "n");
  }
}

// addFileComment: file id; text. Whoever sees a file may comment on it.
void add_comment(FunctionCall& call, Reply& reply) {
  if (blank(call.arg(1))) return (void)reply.answer("error", "The comment is empty.");
  auto item = find_item(call, reply, call.arg(0), Access::Read);
  if (!item) return;
  int64_t id = call.service.records().comments.add(item->id, call.user->id, call.arg(1));
  add_text(reply.answer(), "fc_id", std::to_string(id));
}

// The comment named by id_text when its file is visible; answers the error otherwise.
std::optional<Comment> find_comment(FunctionCall& call, Reply& reply, Item* file_out) {
  auto id = parse_id(call.arg(0));
  std::optional<Comment> c;
  if (id && *id != 0) c = call.service.records().comments.get(*id);
  std::optional<Item> file;
  if (c) file = call.service.files().item(c->file_id);
  if (!c || !file || call.service.files().in_trash(file->id) ||
      item_access(call.service, call.user->id, *file) == Access::None) {
    reply.answer("error", "Comment not found.");
    return std::nullopt;
  }
  *file_out = *file;
  return c;
}

// updateFileComment: comment id; new text. Only its author changes a comment.
void update_comment(FunctionCall& call, Reply& reply) {
  Item file;
  auto c = find_comment(call, reply, &file);
  if (!c) return;
  if (c->user_id != call.user->id) return (void)reply.answer("error", "Access denied.");
  if (blank(call.arg(1))) return (void)reply.answer("error", "The comment is empty.");
  call.service.records().comments.update(c->id, call.arg(1));
  reply.answer();
}

// removeFileComment: comment id. Its author or whoever may change the file removes it.
void remove_comment(FunctionCall& call, Reply& reply) {
  Item file;
  auto c = find_comment(call, reply, &file);
  if (!c) return;
  if (c->user_id != call.user->id &&
      item_access(call.service, call.user->id, file) != Access::Write)
    return (void)reply.answer("error", "Access denied.");
  call.service.records().comments.remove(c->id);
  reply.answer();
}

// getDocumentAnnotationsUrl: file id; "0"; "y". The address of the annotation page.
void annotations_url(FunctionCall& call, Reply& reply) {
  auto item = find_item(call, reply, call.arg(0), Access::Read);
  if (!item) return;
  if (item->folder) return (void)reply.answer("error", "File not found.");
  add_text(reply.answer(), "url", call.service.address() + "/annotate/" + std::to_string(item->id));
}

}  // namespace

void add_comment_functions(FunctionTable& table) {
  table.add({"getFileComments", true, {}, {}, file_comments});
  table.add({"addFileComment", true, {}, {}, add_comment});
  table.add({"updateFileComment", true, {}, {}, update_comment});
  table.add({"removeFileComment", true, {}, {}, remove_comment});
  table.add({"getDocumentAnnotationsUrl", true, {}, {}, annotations_url});
}

}  // namespace testservice
