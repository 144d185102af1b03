# The libFuzzer build (KORVEL_FUZZ): clang 16 with every unit instrumented, so
# that the libraries the targets link give coverage too. scripts/fuzz makes
# it in a folder of its own and builds only the targets of fuzz/.
if(NOT CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
  message(FATAL_ERROR "KORVEL_FUZZ needs clang (scripts/fuzz uses clang-16)")
endif()
# clang 16 sees libstdc++ 12's std::expected only when told its concepts suffice.
add_compile_options(-D__cpp_concepts=202002L -Wno-macro-redefined
                    -fsanitize=fuzzer-no-link,address,undefined -fno-sanitize-recover=undefined
                    -fno-omit-frame-pointer -O1)
add_link_options(-fsanitize=address,undefined)
