// The signed-in user's information.
#include "testservice/functions/function_sets.h"
#include "testservice/test_service.h"

namespace testservice {

namespace {

// Answers with the caller's record under "userinfo", with fixed "n" answers for the two
// organization-folder permissions and the solr integration; call.user is dereferenced unchecked,
// so it must be set.
void get_my_info(FunctionCall& call, Reply& reply) {
  const UserRecord& u = *call.user;
  auto root = reply.answer();
  auto info = root.append_child("userinfo");
  add_text(info, "us_id", u.id);
  add_text(info, "us_name", u.name);
  add_text(info, "us_login", u.login);
  add_text(info, "us_email", u.email);
  add_text(info, "us_organization", u.organization);
  add_text(info, "us_isorg", u.is_org);
  auto options = info.append_child("us_options");
  // Each option becomes its own child element, named by the option's key and holding its value.
  for (const auto& [name, value] : u.options) add_text(options, name.c_str(), value);
  auto permissions = root.append_child("permissions");
  add_text(permissions, "cancreateorgfolder", "n");
  add_text(permissions, "candeleteorgfolder", "n");
  add_text(root.append_child("integrations"), "solr", "n");
}

}  // namespace

void add_user_functions(FunctionTable& table) {
  table.add({"getMyInfo", true, {}, {}, get_my_info});
}

}  // namespace testservice
