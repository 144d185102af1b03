# The libFuzzer build (KORVEL_FUZZ): clang 16 with every unit instrumented, so
# that the libraries the targets link give coverage too. scripts/fuzz makes
# it in a folder of its own and builds only the targets of fuzz/.
if(NOT CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
  message(FATAL_ERROR "KORVEL_FUZZ needs clang (scripts/fuzz uses clang-16)")
endif()
# The top level already tells clang 16 that libstdc++ 12's std::expected is usable.
add_compile_options(-fsanitize=fuzzer-no-link,address,undefined -fno-sanitize-recover=undefined
                    -fno-omit-frame-pointer -O1)
add_link_options(-fsanitize=address,undefined)
