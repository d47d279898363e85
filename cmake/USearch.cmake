# USearch (HNSW index, header-only C++) and NumKong (its SIMD distance kernels,
# C sources with run-time dispatch), pinned to usearch@2.26.2 from the npm
# registry. scripts/fetch-usearch.sh downloads, verifies and unpacks the
# package under the build tree at configure time; nothing is committed.
#
# Targets: trovex_numkong (static library) and trovex_usearch (interface).

set(TROVEX_USEARCH_VERSION 2.26.2)
set(TROVEX_USEARCH_CACHE "${CMAKE_BINARY_DIR}/_deps/usearch" CACHE PATH
    "Where the USearch npm package is fetched and unpacked")
set(trovex_usearch_root "${TROVEX_USEARCH_CACHE}/usearch-${TROVEX_USEARCH_VERSION}/package")

if(NOT EXISTS "${TROVEX_USEARCH_CACHE}/usearch-${TROVEX_USEARCH_VERSION}/.trovex-verified")
  message(STATUS "Fetching usearch@${TROVEX_USEARCH_VERSION} into ${TROVEX_USEARCH_CACHE}")
  execute_process(
    COMMAND bash "${PROJECT_SOURCE_DIR}/scripts/fetch-usearch.sh" "${TROVEX_USEARCH_CACHE}"
    RESULT_VARIABLE trovex_fetch_result)
  if(NOT trovex_fetch_result EQUAL 0)
    message(FATAL_ERROR "Could not fetch usearch@${TROVEX_USEARCH_VERSION} (scripts/fetch-usearch.sh failed)")
  endif()
endif()

set(trovex_numkong_root "${trovex_usearch_root}/numkong")

# NumKong: the dispatcher, the f32 kernels with every x86-64 instruction-set
# level this compiler can emit (chosen at run time from the processor's
# features), casts and math; the other element types are stubbed out.
add_library(trovex_numkong STATIC
  "${trovex_numkong_root}/c/numkong.c"
  "${trovex_numkong_root}/c/dispatch_f32.c"
  "${trovex_numkong_root}/c/dispatch_other.c"
  "${PROJECT_SOURCE_DIR}/third_party/numkong_unused_dtypes.c")
target_include_directories(trovex_numkong SYSTEM PUBLIC "${trovex_numkong_root}/include")
target_include_directories(trovex_numkong PRIVATE "${trovex_numkong_root}/c")
target_compile_definitions(trovex_numkong PUBLIC NK_DYNAMIC_DISPATCH=1 NK_NATIVE_F16=0 NK_NATIVE_BF16=0)
set_target_properties(trovex_numkong PROPERTIES C_STANDARD 11 C_EXTENSIONS OFF POSITION_INDEPENDENT_CODE ON)
target_compile_options(trovex_numkong PRIVATE
  -w  # third-party kernels: their warnings are not ours to fix
  $<$<CONFIG:Release>:-O3>)
target_link_libraries(trovex_numkong PUBLIC m)

# Which instruction-set levels the compiler can emit, probed with NumKong's own
# probe sources; every level that compiles is built, none is required at run
# time. Other architectures fall back to NumKong's compile-time detection.
if(CMAKE_SYSTEM_PROCESSOR MATCHES "^(x86_64|AMD64|amd64)$")
  include(CheckCSourceCompiles)
  set(trovex_nk_x86_levels
    "HASWELL|-mavx2 -mfma -mf16c|x86_haswell"
    "SKYLAKE|-mavx512f -mavx512bw -mavx512dq -mavx512vl|x86_skylake"
    "ICELAKE|-mavx512vnni -mavx512vl|x86_icelake"
    "GENOA|-mavx512bf16 -mavx512vl|x86_genoa"
    "SAPPHIRE|-mavx512fp16 -mavx512vl|x86_sapphire"
    "SAPPHIREAMX|-mamx-tile -mamx-int8|x86_sapphireamx"
    "GRANITEAMX|-mamx-tile -mamx-fp16|x86_graniteamx"
    "DIAMOND|-mavx10.2-512|x86_diamond"
    "TURIN|-mavx512vp2intersect|x86_turin"
    "ALDER|-mavxvnni|x86_alder"
    "SIERRA|-mavxvnniint8|x86_sierra")
  set(trovex_saved_required_flags "${CMAKE_REQUIRED_FLAGS}")
  set(CMAKE_REQUIRED_QUIET ON)
  foreach(level IN LISTS trovex_nk_x86_levels)
    string(REPLACE "|" ";" level "${level}")
    list(GET level 0 name)
    list(GET level 1 flags)
    list(GET level 2 probe)
    file(READ "${trovex_numkong_root}/probes/${probe}.c" probe_source)
    set(CMAKE_REQUIRED_FLAGS "${flags}")
    check_c_source_compiles("${probe_source}" TROVEX_NK_TARGET_${name})
    if(TROVEX_NK_TARGET_${name})
      target_compile_definitions(trovex_numkong PRIVATE NK_TARGET_${name}=1)
    else()
      target_compile_definitions(trovex_numkong PRIVATE NK_TARGET_${name}=0)
    endif()
  endforeach()
  set(CMAKE_REQUIRED_FLAGS "${trovex_saved_required_flags}")
  unset(CMAKE_REQUIRED_QUIET)
endif()

add_library(trovex_usearch INTERFACE)
target_include_directories(trovex_usearch SYSTEM INTERFACE "${trovex_usearch_root}/include")
target_compile_definitions(trovex_usearch INTERFACE USEARCH_USE_NUMKONG=1 USEARCH_USE_OPENMP=0)
target_link_libraries(trovex_usearch INTERFACE trovex_numkong Threads::Threads)
