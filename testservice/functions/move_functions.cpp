// Moving files and folders into another folder.
#include "testservice/functions/function_sets.h"
#include "testservice/functions/item_answer.h"
#include "testservice/test_service.h"

namespace testservice {

namespace {

// Ids as the moves send them: one id, or several joined by commas.
std::optional<std::vector<int64_t>> parse_id_list(const std::string& text) {
  std::vector<int64_t> ids;
  size_t start = 0;
  while (true) {
    size_t comma = text.find(',', start);
    auto id = parse_id(text.substr(start, comma == std::string::npos ? comma : comma - start));
    // The root (and an empty place) is no item that can move.
    if (!id || *id == 0) return std::nullopt;
    ids.push_back(*id);
    if (comma == std::string::npos) return ids;
    start = comma + 1;
  }
}

// doMoveFiles / doMoveFolders: ids of the items to move; id of the target folder.
void move_items(FunctionCall& call, Reply& reply, bool folders) {
  const char* kind = folders ? "folder" : "file";
  auto ids = parse_id_list(call.arg(0));
  auto target = parse_id(call.arg(1));
  if (!ids || !target) {
    reply.answer("error", std::string("Invalid ") + kind + " or folder id.");
    return;
  }
  using Outcome = FileStore::MoveOutcome;
  auto result = call.service.files().move_items(call.user->id, *ids, *target, folders);
  switch (result.outcome) {
    case Outcome::Moved: {
      auto root = reply.answer();
      bool queued = result.touched > call.service.move_task_limit();
      add_text(root, "addedtobackground", queued ? "y" : "n");
      return;
    }
    case Outcome::ItemNotFound:
      reply.answer("error", std::string("The ") + kind + " " + result.name + " was not found.");
      return;
    case Outcome::TargetNotFound:
      reply.answer("error", "The destination folder was not found.");
      return;
    case Outcome::NameTaken:
      reply.answer("error_already_exists", std::string("A ") + kind + " named \"" + result.name +
                                               "\" already exists in the destination folder.");
      return;
    case Outcome::IntoItself:
      reply.answer("error", "The folder \"" + result.name + "\" cannot be moved into itself.");
      return;
  }
}

}  // namespace

void add_move_functions(FunctionTable& table) {
  table.add({"doMoveFiles", true, {}, {},
             [](FunctionCall& call, Reply& reply) { move_items(call, reply, false); }});
  table.add({"doMoveFolders", true, {}, {},
             [](FunctionCall& call, Reply& reply) { move_items(call, reply, true); }});
}

}  // namespace testservice
