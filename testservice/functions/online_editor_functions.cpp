// Online editors and viewers: which tools open a file, and the address that opens it.
#include "testservice/functions/function_sets.h"
#include "testservice/functions/item_answer.h"
#include "testservice/test_service.h"

namespace testservice {

namespace {

std::optional<Item> own_file(FunctionCall& call, const std::string& id_text) {
  auto id = parse_id(id_text);
  if (!id || *id == 0) return std::nullopt;
  auto item = call.service.files().item(*id);
  if (!item || item->folder || item->owner_id != call.user->id) return std::nullopt;
  return item;
}

// getFileTypeTools: file id ("" = every tool); folder code; folder password; two-factor
// code; two-factor e-mail (the last four open protected folders, which this service
// does not have). Answers "services" with one "service" per tool.
void get_file_type_tools(FunctionCall& call, Reply& reply) {
  std::optional<Item> file;
  if (!call.arg(0).empty()) {
    file = own_file(call, call.arg(0));
    if (!file) {
      reply.answer("error", "File not found.");
      return;
    }
  }
  auto services = reply.answer().append_child("services");
  for (const auto& tool : call.service.online_tools().list()) {
    if (file && !tool.opens(file->name)) continue;
    auto node = services.append_child("service");
    add_text(node, "name", tool.name);
    add_text(node, "type", tool.type);
    add_text(node, "title", tool.title);
  }
}

// getFileViewEditUrl: file id; tool name. Answers "url".
void get_file_view_edit_url(FunctionCall& call, Reply& reply) {
  auto file = own_file(call, call.arg(0));
  if (!file) {
    reply.answer("error", "File not found.");
    return;
  }
  auto tool = call.service.online_tools().find(call.arg(1));
  if (!tool || !tool->opens(file->name)) {
    reply.answer("error", "This tool cannot open the file.");
    return;
  }
  add_text(reply.answer(), "url",
           call.service.address() + "/online/" + tool->name + "/" + std::to_string(file->id));
}

}  // namespace

void add_online_editor_functions(FunctionTable& table) {
  // The folder password and two-factor code stay out of the readable log.
  table.add({"getFileTypeTools", true, {2, 3}, {}, get_file_type_tools});
  table.add({"getFileViewEditUrl", true, {}, {}, get_file_view_edit_url});
}

}  // namespace testservice
