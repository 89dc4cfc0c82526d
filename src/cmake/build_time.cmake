# Run at every build (target orvia_build_time): the build's time in Unix seconds and its profile.
# Inputs: OUTPUT, PROFILE.
string(TIMESTAMP now "%s" UTC)
file(WRITE "${OUTPUT}.tmp" "// Generated at every build by src/cmake/build_time.cmake.
#include \"src/build_values.hpp\"

namespace orvia_lib {

const char* build_timestamp() noexcept { return \"${now}\"; }
const char* build_profile() noexcept { return \"${PROFILE}\"; }

}  // namespace orvia_lib
")
file(COPY_FILE "${OUTPUT}.tmp" "${OUTPUT}" ONLY_IF_DIFFERENT)
file(REMOVE "${OUTPUT}.tmp")
