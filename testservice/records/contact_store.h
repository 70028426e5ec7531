// Each user's address book: contacts and the categories that group them. Kept in memory
// only. Thread-safe.
#pragma once

#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

namespace testservice {

struct Contact {
  int64_t id = 0;
  int64_t category_id = 0;  // the category it belongs to, 0 for none
  std::string name;
  std::string email;
  bool is_category = false;
};

class ContactStore {
 public:
  // Adds a contact (or a category) to the owner's book and returns its id.
  int64_t add(const std::string& owner_id, Contact contact);
  // The owner's book in the order of adding.
  std::vector<Contact> of_user(const std::string& owner_id) const;

 private:
  struct Entry {
    std::string owner_id;
    Contact contact;
  };
  mutable std::mutex mutex_;  // guards entries_ and next_id_
  std::vector<Entry> entries_;
  int64_t next_id_ = 3001;
};

}  // namespace testservice
