# Run at every build (target orvia_build_info): writes the build's version and git state, and
# replaces the generated file only when its content changed, so an unchanged tree relinks nothing.
# Inputs: SOURCE_DIR, CONFIG (the configuration template, for the version), OUTPUT.

file(READ "${CONFIG}" config_text)
string(JSON version GET "${config_text}" identity version)

function(git_value out)
  execute_process(COMMAND git -C "${SOURCE_DIR}" ${ARGN}
                  OUTPUT_VARIABLE value RESULT_VARIABLE rc OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
  if(NOT rc EQUAL 0)
    set(value "unknown")
  endif()
  set(${out} "${value}" PARENT_SCOPE)
endfunction()

git_value(commit rev-parse HEAD)
git_value(branch rev-parse --abbrev-ref HEAD)
git_value(changes status --porcelain --untracked-files=no)
if(commit STREQUAL "unknown")
  set(dirty false)
elseif(changes STREQUAL "")
  set(dirty false)
else()
  set(dirty true)
endif()

file(WRITE "${OUTPUT}.tmp" "// Generated at every build by context/cmake/build_info.cmake.
#include \"context/build_info.hpp\"

namespace orvia::context {

const BuildInfo& build_info() noexcept {
    static constexpr BuildInfo info{\"${version}\", \"${commit}\", \"${branch}\", ${dirty}};
    return info;
}

}  // namespace orvia::context
")
file(COPY_FILE "${OUTPUT}.tmp" "${OUTPUT}" ONLY_IF_DIFFERENT)
file(REMOVE "${OUTPUT}.tmp")
