// The entry point of every scenario binary: the tests run inside namespaces
// of their own (namespaces.h). Listing the tests stays outside, so that test
// discovery needs no root.
#include <string_view>

#include <gtest/gtest.h>

#include "tests/e2e/harness/namespaces.h"

int main(int argc, char** argv) {
  bool listing = false;
  for (int i = 1; i < argc; ++i) listing = listing || std::string_view(argv[i]).starts_with("--gtest_list_tests");
  return korvel::e2e::RunInNamespaces(
      argc, argv,
      [](int argc, char** argv) {
        ::testing::InitGoogleTest(&argc, argv);
        return RUN_ALL_TESTS();
      },
      listing);
}
