// The quick-filter search over a folder and everything below it, in pages.
#include "testservice/functions/function_sets.h"
#include "testservice/functions/item_access.h"
#include "testservice/functions/item_answer.h"
#include "testservice/test_service.h"

#include <algorithm>
#include <cctype>
#include <fstream>
#include <iterator>
#include <set>

namespace testservice {

namespace {

std::string lower(std::string text) {
  std::transform(text.begin(), text.end(), text.begin(),
                 [](unsigned char c) { return char(std::tolower(c)); });
  return text;
}

bool contains(const std::string& text, const std::string& part) {
  return lower(text).find(lower(part)) != std::string::npos;
}

std::vector<std::string> words_of(const std::string& text) {
  std::vector<std::string> words;
  size_t i = 0;
  while (i < text.size()) {
    while (i < text.size() && std::isspace(static_cast<unsigned char>(text[i]))) ++i;
    size_t start = i;
    while (i < text.size() && !std::isspace(static_cast<unsigned char>(text[i]))) ++i;
    if (i > start) words.push_back(text.substr(start, i - start));
  }
  return words;
}

// The item's description or tags as renames set them, else as a test put them among the
// extra answer elements.
std::string field_of(const Item& item, const std::string& name) {
  const std::string& own = name == "fi_description" ? item.description : item.tags;
  if (!own.empty()) return own;
  for (const auto& [n, v] : item.extra)
    if (n == name) return v;
  return {};
}

std::string content_of(TestService& service, const Item& item) {
  if (item.folder) return {};
  std::ifstream in(service.files().content_path(item.id), std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Whether the name matches the text by the search letter. A name "ends with" the text
// when the whole name or the name without its extension does.
bool name_matches(const std::string& name, const std::string& text, char letter) {
  if (text.empty()) return true;
  std::string n = lower(name), t = lower(text);
  switch (letter) {
    case 'e':
    case 'n':
    case 'c': return n.find(t) != std::string::npos;
    case 'a':
      for (const auto& w : words_of(t))
        if (n.find(w) == std::string::npos) return false;
      return true;
    case 'o':
      for (const auto& w : words_of(t))
        if (n.find(w) != std::string::npos) return true;
      return words_of(t).empty();
    case 's': return n.rfind(t, 0) == 0;
    case 'd': {
      auto ends = [&](const std::string& s) {
        return s.size() >= t.size() && s.compare(s.size() - t.size(), t.size(), t) == 0;
      };
      size_t dot = n.rfind('.');
      return ends(n) || (dot != std::string::npos && ends(n.substr(0, dot)));
    }
  }
  return false;
}

// A "0"/"1"/"" filter: empty lets everything through.
bool flag_matches(const std::string& filter, bool value) {
  return filter.empty() || (filter == "1") == value;
}

struct Query {
  std::string name, extension, description, tags;
  std::string is_public, is_encrypted, is_favorite;
  char letter = 'e';
};

bool matches(TestService& service, const Item& item, const Query& q) {
  if (!flag_matches(q.is_public, item.is_public) ||
      !flag_matches(q.is_encrypted, item.encrypted()) ||
      !flag_matches(q.is_favorite, item.favorite))
    return false;
  if (!q.extension.empty()) {
    std::string want = lower(q.extension[0] == '.' ? q.extension.substr(1) : q.extension);
    size_t dot = item.name.rfind('.');
    if (item.folder || dot == std::string::npos || lower(item.name.substr(dot + 1)) != want)
      return false;
  }
  if (!q.description.empty() && !contains(field_of(item, "fi_description"), q.description))
    return false;
  if (!q.tags.empty() && !contains(field_of(item, "fi_tags"), q.tags)) return false;
  if (q.name.empty()) return true;
  switch (q.letter) {
    case 'c': return !item.folder && contains(content_of(service, item), q.name);
    case 'n':
      return name_matches(item.name, q.name, 'n') ||
             (!item.folder && contains(content_of(service, item), q.name));
    default: return name_matches(item.name, q.name, q.letter);
  }
}

// getFilesByQuickFilter, 27 arguments: 0 folder id ("" = root); 1 first index; 2 page
// size ("" = everything); 3 name; 4 extension; 5 description; 6 public; 7 provider id
// (not kept by this service); 8 encrypted; 10 favourite ("0", "1" or "" each); 12 "y" to
// add each item's path; 13 tags; 20 search letter: "e" phrase, "a" all words, "o" any
// word, "s" starts with, "d" ends with, "n" name or contents, "c" contents only. The
// other places are switches this service does not need.
void get_files_by_quick_filter(FunctionCall& call, Reply& reply) {
  auto page = parse_folder_page(call, reply);
  if (!page) return;
  Query q;
  q.name = call.arg(3);
  q.extension = call.arg(4);
  q.description = call.arg(5);
  q.is_public = call.arg(6);
  q.is_encrypted = call.arg(8);
  q.is_favorite = call.arg(10);
  q.tags = call.arg(13);
  std::string letter = call.arg(20).empty() ? "e" : call.arg(20);
  if (letter.size() != 1 || std::string("eaosdnc").find(letter[0]) == std::string::npos) {
    reply.answer("error", "Unknown search type.");
    return;
  }
  q.letter = letter[0];
  bool with_path = call.arg(12) == "y";

  FileStore& files = call.service.files();
  if (!files.children(call.user->id, page->folder)) {
    reply.answer("error", "Folder not found.");
    return;
  }
  // Everything below the folder, in path order so that pages follow each other.
  std::vector<std::pair<std::string, Item>> found;
  std::vector<int64_t> pending{page->folder};
  std::set<int64_t> seen{page->folder};
  while (!pending.empty()) {
    int64_t id = pending.back();
    pending.pop_back();
    auto children = files.children(call.user->id, id);
    if (!children) continue;
    for (auto& child : *children) {
      if (child.folder && seen.insert(child.id).second) pending.push_back(child.id);
      if (matches(call.service, child, q)) found.emplace_back(item_path(files, child), child);
    }
  }
  std::sort(found.begin(), found.end(),
            [](const auto& a, const auto& b) { return a.first < b.first; });

  auto root = reply.answer();
  add_text(root, "total", std::to_string(found.size()));
  auto list = root.append_child("filelist");
  auto [start, end] = page_range(page->first, page->size, page->whole, found.size());
  for (size_t i = start; i < end; ++i) {
    auto node = list.append_child("file");
    write_item(call.service, node, found[i].second, {}, call.user->id);
    if (with_path) add_text(node, "fi_path", found[i].first);
  }
}

}  // namespace

void add_search_functions(FunctionTable& table) {
  table.add({"getFilesByQuickFilter", true, {}, {}, get_files_by_quick_filter});
}

}  // namespace testservice
