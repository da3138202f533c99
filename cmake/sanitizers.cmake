# ORVANE_SANITIZE is a list such as "address;undefined" or "thread"; every own
# target links orvane_sanitizers so the whole program is instrumented alike.
# ORVANE_FUZZ adds libFuzzer's coverage instrumentation (clang only) and
# defaults the sanitizers to address;undefined.
add_library(orvane_sanitizers INTERFACE)
set(orvane_sanitize_list ${ORVANE_SANITIZE})
if(ORVANE_FUZZ)
  if(NOT CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
    message(FATAL_ERROR "ORVANE_FUZZ needs clang, e.g. -DCMAKE_CXX_COMPILER=clang++-19 "
                        "(scripts/fuzz.sh configures it)")
  endif()
  if(NOT orvane_sanitize_list)
    set(orvane_sanitize_list address undefined)
  endif()
  list(APPEND orvane_sanitize_list fuzzer-no-link)
endif()
if(orvane_sanitize_list)
  foreach(s IN LISTS orvane_sanitize_list)
    target_compile_options(orvane_sanitizers INTERFACE -fsanitize=${s})
    target_link_options(orvane_sanitizers INTERFACE -fsanitize=${s})
  endforeach()
  target_compile_options(orvane_sanitizers INTERFACE -fno-omit-frame-pointer -fno-sanitize-recover=all)
endif()
