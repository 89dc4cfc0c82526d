#pragma once
// The two result pages shown in the browser after a sign-in redirect. Each is one fixed,
// self-contained document: its inline script picks the texts for the browser's language.
// Neither holds anything from the request.

#include <string_view>

namespace orvia::auth_server {

std::string_view success_page();
std::string_view failure_page();

}  // namespace orvia::auth_server
