/*
 * Plays both ends of the handshake in memory with freshly generated keys, passing the message
 * arrays from one side's functions to the other's, and then does the same for the MAC and cookie
 * exchange. The handshake cases cover matching keys, a changed local identity, tampering and
 * timestamp rounding. The cookie case uses a fixed time point, so expiry is tested without
 * waiting.
 */
#include "lib/wireguard/noise.h"

#include <gtest/gtest.h>

#include "lib/wireguard/cookie.h"

namespace korvel::wireguard::noise {
namespace {

// Identity does not derive its public half, so it is set here; a mismatched pair would fail at the
// timestamp, whose key depends on the static-static DH.
Identity MakeIdentity() {
  Identity identity;
  identity.private_key = PrivateKey::Generate();
  identity.public_key = identity.private_key.Public();
  return identity;
}

TEST(NoiseTest, HandshakeDerivesMatchingKeys) {
  const Identity initiator = MakeIdentity();
  const Identity responder = MakeIdentity();
  Handshake initiator_hs;
  initiator_hs.remote_static = responder.public_key;
  // The responder below is given the same value; otherwise ConsumeResponse would fail.
  initiator_hs.preshared_key.fill(7);
  std::array<uint8_t, kInitiationSize> initiation;
  ASSERT_TRUE(CreateInitiation(initiator, initiator_hs, 1111, TAI64N(std::chrono::system_clock::now()), initiation));

  auto consumed = ConsumeInitiation(responder, initiation);
  ASSERT_TRUE(consumed);
  EXPECT_EQ(consumed->remote_static, initiator.public_key);
  EXPECT_EQ(consumed->sender_index, 1111u);
  Handshake responder_hs;
  responder_hs.remote_static = initiator.public_key;
  responder_hs.preshared_key.fill(7);
  AcceptInitiation(responder_hs, *consumed);
  std::array<uint8_t, kResponseSize> response;
  ASSERT_TRUE(CreateResponse(responder_hs, 2222, response));
  // The response names the initiator's index, 1111, which AcceptInitiation had stored as
  // remote_index.
  EXPECT_EQ(LoadLE32(response.data() + response::kReceiver), 1111u);

  ASSERT_TRUE(ConsumeResponse(initiator, initiator_hs, response));
  EXPECT_EQ(initiator_hs.remote_index, 2222u);
  auto initiator_keys = DeriveKeys(initiator_hs);
  auto responder_keys = DeriveKeys(responder_hs);
  ASSERT_TRUE(initiator_keys && responder_keys);
  EXPECT_TRUE(initiator_keys->initiator);
  EXPECT_FALSE(responder_keys->initiator);
  // Compared crosswise, because what one side sends the other receives. The inequality below would
  // catch both directions using one key.
  EXPECT_EQ(initiator_keys->send, responder_keys->receive);
  EXPECT_EQ(initiator_keys->receive, responder_keys->send);
  EXPECT_NE(initiator_keys->send, initiator_keys->receive);
  EXPECT_EQ(initiator_hs.state, HandshakeState::kZeroed) << "deriving keys wipes the handshake";
}

// The static-static DH is kept between initiations; a new local key must
// not go out with the old key's.
TEST(NoiseTest, InitiationsFollowAChangeOfTheLocalKey) {
  const Identity responder = MakeIdentity();
  Handshake hs;
  hs.remote_static = responder.public_key;
  // Both identities share one Handshake. For each, the first pass computes the static-static DH
  // and the second reuses it, so four initiations need two such computations. A stale value would
  // leave the static key readable but make the timestamp fail to open.
  for (const Identity& initiator : {MakeIdentity(), MakeIdentity()}) {
    for (int again = 0; again < 2; ++again) {
      std::array<uint8_t, kInitiationSize> initiation;
      ASSERT_TRUE(CreateInitiation(initiator, hs, 1, TAI64N(std::chrono::system_clock::now()), initiation));
      auto consumed = ConsumeInitiation(responder, initiation);
      ASSERT_TRUE(consumed) << "initiation " << again;
      EXPECT_EQ(consumed->remote_static, initiator.public_key);
    }
  }
}

TEST(NoiseTest, RejectsTamperingWrongKeysAndMismatchedPresharedKey) {
  const Identity initiator = MakeIdentity();
  const Identity responder = MakeIdentity();
  const Identity stranger = MakeIdentity();
  Handshake hs;
  hs.remote_static = responder.public_key;
  std::array<uint8_t, kInitiationSize> initiation;
  ASSERT_TRUE(CreateInitiation(initiator, hs, 1, TAI64N(std::chrono::system_clock::now()), initiation));
  EXPECT_FALSE(ConsumeInitiation(stranger, initiation)) << "meant for someone else";
  // The first two changes already stop the static key from opening. The third leaves it readable
  // and is caught by the timestamp's own tag.
  for (size_t offset : {initiation::kEphemeral, initiation::kStatic, initiation::kTimestamp + 3}) {
    auto tampered = initiation;
    tampered[offset] ^= 1;
    EXPECT_FALSE(ConsumeInitiation(responder, tampered)) << offset;
  }

  auto consumed = ConsumeInitiation(responder, initiation);
  ASSERT_TRUE(consumed);
  Handshake responder_hs;
  responder_hs.remote_static = initiator.public_key;
  responder_hs.preshared_key.fill(1);  // the initiator has none
  AcceptInitiation(responder_hs, *consumed);
  std::array<uint8_t, kResponseSize> response;
  // The responder cannot notice the differing preshared key, as initiations do not use it; the
  // mismatch shows when the initiator opens the response's tag.
  ASSERT_TRUE(CreateResponse(responder_hs, 2, response));
  const Handshake before = hs;
  EXPECT_FALSE(ConsumeResponse(initiator, hs, response));
  EXPECT_EQ(hs.state, HandshakeState::kInitiationCreated) << "a failed response leaves the handshake as it was";
  EXPECT_EQ(hs.chaining_key, before.chaining_key);
}

TEST(NoiseTest, TimestampsOrderAndHideFineTiming) {
  const auto now = std::chrono::system_clock::now();
  EXPECT_TRUE(TimestampAfter(TAI64N(now + std::chrono::seconds(1)), TAI64N(now)));
  EXPECT_FALSE(TimestampAfter(TAI64N(now), TAI64N(now)));
  // Starting from a whole second keeps the result fixed: 0 ns and 1,000,000 ns both round to 0.
  // From an arbitrary time, one more millisecond could cross a multiple of 2^24 ns.
  const auto second = std::chrono::floor<std::chrono::seconds>(now);
  EXPECT_EQ(TAI64N(second + std::chrono::milliseconds(1)), TAI64N(second)) << "below 2^24 ns is rounded away";
}

// Follows one cookie round trip: a message with a valid mac1 alone, the checker's reply, then the
// same message with a mac2 made from the cookie.
TEST(CookieTest, ReplyGivesAMac2TheResponderAccepts) {
  const PublicKey responder = PrivateKey::Generate().Public();
  CookieChecker checker;
  checker.SetPublicKey(responder);
  CookieGenerator generator;
  generator.SetPublicKey(responder);
  const auto now = Clock::TimePoint(std::chrono::seconds(1000));
  const Endpoint source = *Endpoint::Parse("198.18.0.1:51820");

  std::array<uint8_t, kInitiationSize> message{};
  message[0] = kMessageInitiation;
  generator.AddMacs(message, now);
  EXPECT_TRUE(checker.CheckMac1(message));
  // The generator has no cookie yet, so mac2 cannot verify.
  EXPECT_FALSE(checker.CheckMac2(message, source, now));

  std::array<uint8_t, kCookieReplySize> reply;
  checker.CreateReply(message, 42, source, now, reply);
  EXPECT_EQ(LoadLE32(reply.data() + cookie_reply::kReceiver), 42u);
  ASSERT_TRUE(generator.ConsumeReply(reply, now));
  // The MACs must be added again, as consuming the reply does not touch the message.
  generator.AddMacs(message, now);
  EXPECT_TRUE(checker.CheckMac1(message));
  EXPECT_TRUE(checker.CheckMac2(message, source, now));
  EXPECT_FALSE(checker.CheckMac2(message, *Endpoint::Parse("198.18.0.1:51821"), now)) << "bound to the port too";
  // The responder's secret changes every two minutes, voiding old cookies.
  EXPECT_FALSE(checker.CheckMac2(message, source, now + std::chrono::seconds(121)));

  auto tampered = message;
  // Byte 5 lies in the part of the message that mac1 covers.
  tampered[5] ^= 1;
  EXPECT_FALSE(checker.CheckMac1(tampered));
  message[10] ^= 1;  // the next message has another mac1
  generator.AddMacs(message, now);
  EXPECT_FALSE(generator.ConsumeReply(reply, now)) << "a reply answers the mac1 it was made for";
}

}  // namespace
}  // namespace korvel::wireguard::noise
