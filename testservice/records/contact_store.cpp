/*
 * Keeps every owner's contacts in one list of owner and contact entries; lookups scan it and copy
 * out the matching contacts.
 */
#include "testservice/records/contact_store.h"

namespace testservice {

int64_t ContactStore::add(const std::string& owner_id, Contact contact) {
  std::lock_guard lock(mutex_);
  // Any id already set in the given contact is overwritten.
  contact.id = next_id_++;
  entries_.push_back({owner_id, contact});
  return contact.id;
}

std::vector<Contact> ContactStore::of_user(const std::string& owner_id) const {
  std::lock_guard lock(mutex_);
  std::vector<Contact> out;
  for (const auto& e : entries_)
    if (e.owner_id == owner_id) out.push_back(e.contact);
  return out;
}

}  // namespace testservice
