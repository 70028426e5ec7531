// File locks: one holder at a time; everyone who sees the file sees who holds it.
#include "testservice/file_store.h"
#include "testservice/functions/function_sets.h"
#include "testservice/functions/item_access.h"
#include "testservice/test_service.h"

namespace testservice {

namespace {

// lockFile: file id; seconds until the lock runs out by itself ("0" or "" for never).
// Locking a file one holds already renews the lock.
void lock_file(FunctionCall& call, Reply& reply) {
  auto seconds = parse_id(call.arg(1));
  if (!seconds) return (void)reply.answer("error", "Invalid lock time.");
  auto item = find_item(call, reply, call.arg(0), Access::Write);
  if (!item) return;
  if (item->folder) return (void)reply.answer("error", "Only files can be locked.");
  if (locked_by_other(call, reply, *item)) return;
  item->locker = call.user->id;
  item->locker_name = shown_name(*call.user);
  item->locked_time = utc_now_text();
  item->lock_end = *seconds > 0 ? utc_text_after(*seconds) : std::string();
  call.service.files().update(*item);
  auto root = reply.answer();
  add_text(root, "lockeduser", item->locker);
  add_text(root, "lockedtime", item->locked_time);
  if (!item->lock_end.empty()) add_text(root, "lockendon", item->lock_end);
}

// unlockFile: file id. Only the holder releases a lock; an unlocked file stays so.
void unlock_file(FunctionCall& call, Reply& reply) {
  auto item = find_item(call, reply, call.arg(0), Access::Read);
  if (!item) return;
  if (locked_by_other(call, reply, *item)) return;
  item->locker = std::string(1, '0');  // a literal here trips a false -Wrestrict in GCC 12
  item->locker_name.clear();
  item->locked_time.clear();
  item->lock_end.clear();
  call.service.files().update(*item);
  reply.answer();
}

// getLockedFiles: the files the signed-in user holds locks on; a field list argument
// chooses the elements.
void locked_files(FunctionCall& call, Reply& reply) {
  std::vector<Item> items;
  for (const auto& it : call.service.files().all())
    if (it.locker == call.user->id && !call.service.files().in_trash(it.id) &&
        item_access(call.service, call.user->id, it) != Access::None)
      items.push_back(it);
  answer_item_page(call, reply, items, {}, {});
}

}  // namespace

void add_lock_functions(FunctionTable& table) {
  table.add({"lockFile", true, {}, {}, lock_file});
  table.add({"unlockFile", true, {}, {}, unlock_file});
  table.add({"getLockedFiles", true, {}, {}, locked_files});
}

}  // namespace testservice
