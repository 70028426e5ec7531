// Sign-in: the token functions (RPC form) and the token-free functions of the browser
// sign-in, plus the small page the browser signs in on.
#include "testservice/functions/function_sets.h"
#include "testservice/test_service.h"

namespace testservice {

namespace {

// Shared by getToken and getTokenByAuthToken: a missing user gives the "login_fail" answer, while
// a found one gets a fresh session from open_session for its id. The "autologincode" element is
// always empty, and "notice" is "0" when the user has a provider and "2" otherwise.
void answer_token(FunctionCall& call, Reply& reply, const std::optional<UserRecord>& user) {
  if (!user) {
    reply.answer("login_fail", "Invalid login or password.");
    return;
  }
  std::string token = call.service.users().open_session(user->id);
  auto root = reply.answer();
  add_text(root, "token", token);
  add_text(root, "autologincode", "");
  add_text(root, "notice", user->has_provider ? "0" : "2");
}

// The login "TEMPAUTHTOKEN" is a marker, not a user name: in that case the password field carries
// a temporary token, which goes to consume_temporary_token in place of a password check.
void get_token(FunctionCall& call, Reply& reply) {
  std::string login = call.field("us_login");
  std::string password = call.field("us_pwd");
  if (login == "TEMPAUTHTOKEN")
    answer_token(call, reply, call.service.users().consume_temporary_token(password));
  else
    answer_token(call, reply, call.service.users().check_password(login, password));
}

void get_token_by_auth_token(FunctionCall& call, Reply& reply) {
  answer_token(call, reply, call.service.users().user_for_auth_token(call.field("authtoken")));
}

// "oauthloginsupport" follows whether browser sign-in is on, and "velmodavendpoint" appears only
// while velmodav is on; "applianceversion" is a fixed text.
void get_appliance_info(FunctionCall& call, Reply& reply) {
  auto root = reply.answer();
  add_text(root, "oauthloginsupport", call.service.browser_sign_in() ? "y" : "n");
  add_text(root, "applianceversion", "1.0");
  if (call.service.velmodav()) add_text(root, "velmodavendpoint", call.service.webdav_address());
}

// The account's extra options: "webdav" while the service offers its WebDAV face.
void get_extra_options_info(FunctionCall& call, Reply& reply) {
  auto used = reply.answer().append_child("usedoptions");
  if (call.service.velmodav()) add_text(used.append_child("option"), "pa_oname", "webdav");
}

// Starts a browser sign-in. The "authurl" answered names the sign-in page registered below,
// carrying the temporary token as the "token" query parameter that the page's GET branch reads
// back.
void get_temp_auth_token(FunctionCall& call, Reply& reply) {
  std::string temporary = call.service.users().begin_browser_sign_in();
  auto root = reply.answer();
  add_text(root, "token", temporary);
  add_text(root, "authurl", call.service.address() + "/oauth/authorize?token=" + temporary);
}

// Polled with the temporary token in position 0. Only Approved answers success, with the string
// collect_browser_sign_in wrote into auth. Waiting gets its own "error_waiting" code, so a caller
// can tell it apart from an unknown token's plain "error".
void get_auth_token_status(FunctionCall& call, Reply& reply) {
  std::string auth;
  switch (call.service.users().collect_browser_sign_in(call.arg(0), auth)) {
    case UserStore::BrowserSignIn::Approved: add_text(reply.answer(), "token", auth); break;
    case UserStore::BrowserSignIn::Waiting:
      reply.answer("error_waiting", "The sign-in in the browser is not complete.");
      break;
    case UserStore::BrowserSignIn::Unknown:
      reply.answer("error", "Unknown temporary token.");
      break;
  }
}

// Replaces the five characters that could close an attribute value or open a tag, e.g. a"b<c
// becomes a&quot;b&lt;c. The page below puts the base path and the token inside quoted attributes
// through it.
std::string html_escape(const std::string& text) {
  std::string out;
  for (char c : text) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&quot;"; break;
      case '\'': out += "&#39;"; break;
      default: out += c;
    }
  }
  return out;
}

// The page the browser sign-in opens: a form for name and password; a correct pair
// approves the pending temporary token. The page that confirms it closes its window by
// script, which is how an embedded browser learns that the sign-in is done.
void sign_in_page(FunctionCall& call, Reply& reply) {
  std::string token, login, password;
  // A body that does not parse as a form leaves token, login and password all empty, so the
  // password check that follows runs with empty values.
  if (call.method == "POST") {
    auto fields = parse_form_body(call.request.body);
    if (fields) {
      token = form_field(*fields, "token");
      login = form_field(*fields, "login");
      password = form_field(*fields, "password");
    }
  } else {
    // A GET is the browser arriving from "authurl", which carries only the token.
    token = call.request.get_param_value("token");
  }
  std::string note;
  if (call.method == "POST") {
    auto user = call.service.users().check_password(login, password);
    // Both steps must succeed: a correct name and password, and an approval of the pending token.
    // Either failure shows the form again with the error note and the same hidden token, so the
    // user can retry.
    if (user && call.service.users().approve_browser_sign_in(token, user->id)) {
      reply.http(200,
                 "<!DOCTYPE html><html><head><title>Signed in</title></head><body>"
                 "<p id=\"done\">You are signed in. You may close this window.</p>"
                 "<script>window.close();</script></body></html>\n",
                 "text/html; charset=utf-8");
      return;
    }
    note = "<p id=\"error\">Invalid login or password.</p>";
  }
  // The form posts back to this same page, under the service's base path.
  reply.http(200,
             "<!DOCTYPE html><html><head><title>Sign in</title></head><body>" + note +
                 "<form method=\"post\" action=\"" + html_escape(call.service.options().base_path) +
                 "/oauth/authorize\"><input type=\"hidden\" name=\"token\" value=\"" +
                 html_escape(token) +
                 "\"><input name=\"login\"><input name=\"password\" type=\"password\">"
                 "<button type=\"submit\">Sign In</button></form></body></html>\n",
             "text/html; charset=utf-8");
}

}  // namespace

void add_sign_in_functions(FunctionTable& table) {
  table.add({"getToken", false, {}, {"us_pwd"}, get_token});
  table.add({"getTokenByAuthToken", false, {}, {"authtoken"}, get_token_by_auth_token});
  table.add({"getApplianceInfo", false, {}, {}, get_appliance_info});
  table.add({"getExtraOptionsInfo", true, {}, {}, get_extra_options_info});
  table.add({"getTempAuthToken", false, {}, {}, get_temp_auth_token});
  table.add({"getAuthTokenStatus", false, {0}, {}, get_auth_token_status});
  // The page is registered as a path rather than an RPC function, at the "/oauth/authorize" that
  // both "authurl" and the form's action name.
  table.add_path({"", "/oauth/authorize", sign_in_page});
}

}  // namespace testservice
