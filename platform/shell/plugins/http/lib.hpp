#pragma once
// The "http" plugin, the interface's fetch. Commands:
//   fetch {clientConfig: {method?, url, headers?: [[name, value]], data?: [byte] | text,
//          connectTimeout?: ms, maxRedirections?: n}} -> rid of the request
//   fetch_send {rid} -> {status, statusText, url, headers: [[name, value]], rid: body rid}
//   fetch_read_body {rid} -> [byte]      (the whole body; the body rid is released)
//   fetch_cancel {rid}, fetch_cancel_body {rid} -> null
// Addresses outside the scope (by default the one the capability set grants: loopback by name
// or address on any port, and any https address) are refused with
// "url not allowed on the configured scope: <url>".

#include <memory>

#include "platform/shell/plugin.hpp"
#include "platform/shell/plugins/http/client.hpp"

namespace orvia::shell::http {

std::unique_ptr<Plugin> init(UrlScope scope = granted_fetch_scope());

}  // namespace orvia::shell::http
