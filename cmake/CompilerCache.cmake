# A compiler cache, when ccache is installed: a rebuild of sources that did
# not change (a clean clone, another preset of the same sources) costs
# little. Paths under the repository (COMPILER_CACHE_BASEDIR, by default the
# source tree) are hashed relative to it, so one clone hits what another
# compiled. A launcher given on the command line wins.
if(NOT COMPILER_CACHE_BASEDIR)
  set(COMPILER_CACHE_BASEDIR ${CMAKE_SOURCE_DIR})
endif()
find_program(CCACHE_PROGRAM ccache)
if(CCACHE_PROGRAM AND NOT CMAKE_CXX_COMPILER_LAUNCHER)
  set(compiler_cache ${CMAKE_COMMAND} -E env CCACHE_BASEDIR=${COMPILER_CACHE_BASEDIR} CCACHE_NOHASHDIR=true
                     ${CCACHE_PROGRAM})
  set(CMAKE_CXX_COMPILER_LAUNCHER ${compiler_cache})
  set(CMAKE_C_COMPILER_LAUNCHER ${compiler_cache})
endif()
