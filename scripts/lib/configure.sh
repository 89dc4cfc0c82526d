# Sourced by scripts/run and scripts/test: one way to configure a build tree, so that the two
# scripts never configure one tree differently (a changed flag recompiles everything).
#   orvia_configure <preset>     (from the repository's top folder; $top names it)

orvia_configure() {
  local preset=$1
  local tree=build/$preset
  local wanted=()
  if command -v ccache >/dev/null; then
    # Repeated builds on one machine (CI included) and copies of the tree share their objects;
    # a base folder already chosen above this tree stands.
    case $top/ in
      "${CCACHE_BASEDIR:-//}"/*) ;;
      *) export CCACHE_BASEDIR="$top" ;;
    esac
    export CCACHE_NOHASHDIR=1
    wanted+=(CMAKE_C_COMPILER_LAUNCHER=ccache CMAKE_CXX_COMPILER_LAUNCHER=ccache)
  fi
  # CI builds with warnings as errors. Elsewhere a tree keeps what it was configured with (the
  # option's default, OFF, for a new one), so that no script turns a developer's choice around.
  if [ "${CI:-}" = "true" ]; then
    wanted+=(ORVIA_WERROR=ON)
  fi
  # A tree already configured so is left to the build tool, which configures again by itself
  # when a CMake file changed; configuring at every start would cost seconds for nothing.
  if [ -f "$tree/build.ninja" ] && [ -f "$tree/CMakeCache.txt" ]; then
    local setting all_there=yes
    for setting in "${wanted[@]}"; do
      grep -qxE "${setting%%=*}:[A-Z]+=${setting#*=}" "$tree/CMakeCache.txt" || { all_there=no; break; }
    done
    [ "$all_there" = yes ] && return 0
  fi
  cmake --preset "$preset" "${wanted[@]/#/-D}"
}
