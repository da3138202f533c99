# Every own target links orvane_warnings PRIVATE. Warnings become errors only when
# the build asks for it (CI passes -DCMAKE_COMPILE_WARNING_AS_ERROR=ON).
add_library(orvane_warnings INTERFACE)
target_compile_options(orvane_warnings INTERFACE
  -Wall -Wextra -Wpedantic -Wshadow -Wnon-virtual-dtor -Woverloaded-virtual
  -Wnull-dereference -Wcast-align)
target_compile_definitions(orvane_warnings INTERFACE $<$<CONFIG:Debug>:_GLIBCXX_ASSERTIONS>)
