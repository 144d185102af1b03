/*
 * Checks how ownership follows the order of claims and releases: who owns first, who is promoted,
 * and what is left after the last release. Each test starts with an empty table of its own.
 */
#include "engine/peers/allowed_ip_owners.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace korvel::engine::peers {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

TEST(AllowedIpOwners, TheFirstClaimantOwnsAndClaimingTwiceChangesNothing) {
  AllowedIpOwners owners;
  owners.Claim(1, "10.5.0.0/16");
  owners.Claim(2, "10.5.0.0/16");
  // The claimants are a set, so the repeated claim adds no second 1 and ElementsAre sees the sites
  // in ascending order.
  owners.Claim(1, "10.5.0.0/16");
  owners.Claim(2, "10.6.0.0/16");
  EXPECT_EQ(owners.Owner("10.5.0.0/16"), 1);
  EXPECT_EQ(owners.Owner("10.6.0.0/16"), 2);
  EXPECT_THAT(owners.Claims().at("10.5.0.0/16"), ElementsAre(1, 2));
  EXPECT_THAT(owners.Owned(1), ElementsAre("10.5.0.0/16"));
  EXPECT_THAT(owners.Owned(2), ElementsAre("10.6.0.0/16"));
}

TEST(AllowedIpOwners, CIDRsAreExactTexts) {
  AllowedIpOwners owners;
  owners.Claim(1, "10.0.0.0/8");
  owners.Claim(2, "10.0.0.0/08");
  EXPECT_EQ(owners.Owner("10.0.0.0/8"), 1);
  EXPECT_EQ(owners.Owner("10.0.0.0/08"), 2);
}

TEST(AllowedIpOwners, ReleasingTheOwnerPromotesAnotherClaimant) {
  AllowedIpOwners owners;
  owners.Claim(1, "10.5.0.0/16");
  owners.Claim(2, "10.5.0.0/16");
  EXPECT_EQ(owners.Release(2, "10.5.0.0/16"), std::nullopt) << "a claimant that does not own promotes no one";
  EXPECT_EQ(owners.Owner("10.5.0.0/16"), 1);
  // Site 2 has already left, so 3 is the only claimant that can follow 1.
  owners.Claim(3, "10.5.0.0/16");
  EXPECT_EQ(owners.Release(1, "10.5.0.0/16"), 3);
  EXPECT_EQ(owners.Owner("10.5.0.0/16"), 3);
  EXPECT_THAT(owners.Owned(1), IsEmpty());
}

TEST(AllowedIpOwners, TheLastReleaseForgetsTheCIDREverywhere) {
  AllowedIpOwners owners;
  owners.Claim(1, "10.5.0.0/16");
  // Claim records no time, so without this mark the LastOwnerChange check below would hold even if
  // Release forgot to clear that table.
  owners.MarkOwnerChange("10.5.0.0/16", AllowedIpOwners::Clock::now());
  EXPECT_EQ(owners.Release(1, "10.5.0.0/16"), std::nullopt);
  EXPECT_EQ(owners.Owner("10.5.0.0/16"), std::nullopt);
  EXPECT_THAT(owners.Claims(), IsEmpty());
  EXPECT_EQ(owners.LastOwnerChange("10.5.0.0/16"), std::nullopt);
  EXPECT_EQ(owners.Release(1, "10.9.0.0/16"), std::nullopt) << "an unknown CIDR is no error";
}

}  // namespace
}  // namespace korvel::engine::peers
