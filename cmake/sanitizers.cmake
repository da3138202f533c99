# ORVANE_SANITIZE is a list such as "address;undefined" or "thread"; every own
# target links orvane_sanitizers so the whole program is instrumented alike.
add_library(orvane_sanitizers INTERFACE)
if(ORVANE_SANITIZE)
  foreach(s IN LISTS ORVANE_SANITIZE)
    target_compile_options(orvane_sanitizers INTERFACE -fsanitize=${s})
    target_link_options(orvane_sanitizers INTERFACE -fsanitize=${s})
  endforeach()
  target_compile_options(orvane_sanitizers INTERFACE -fno-omit-frame-pointer -fno-sanitize-recover=all)
endif()
