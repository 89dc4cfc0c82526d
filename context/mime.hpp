#pragma once
// MIME types by file name, for the embedded assets and for files served by the asset protocol.
// Module scripts need a JavaScript type: the engine refuses modules of any other.

#include <string_view>

namespace orvia::context {

std::string_view mime_type_for(std::string_view path) noexcept;

}  // namespace orvia::context
