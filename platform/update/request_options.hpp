#pragma once
// What every request to the update server takes, the check's and the download's alike: https
// only (every redirect too), the transport's authority and connect time-out, bounded headers.

#include "platform/curl/client.hpp"
#include "platform/update/check.hpp"

namespace orvia::update {

inline curl::Options update_request_options(const Transport& transport) {
    curl::Options options;
    options.https_only = true;
    options.ca_file = transport.ca_file;
    options.timeouts.connect = transport.connect_timeout;
    options.header_limits = {100, 8192};
    return options;
}

}  // namespace orvia::update
