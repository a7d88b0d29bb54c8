// Packet protection against the worked examples of RFC 9001 Appendix A.
#include "net/quic/crypto.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace quarrow::net::quic {
namespace {

// Reads two hex digits per byte and skips any other character, upper-case letters included, so
// every literal must be lower-case. A final odd digit is dropped.
std::vector<uint8_t> Hex(std::string_view text) {
  std::vector<uint8_t> out;
  int hi = -1;
  for (char c : text) {
    int v;
    if (c >= '0' && c <= '9')
      v = c - '0';
    else if (c >= 'a' && c <= 'f')
      v = c - 'a' + 10;
    else
      continue;  // spaces and line breaks as the RFC lays the bytes out
    // hi holds the first digit of a pair across skipped characters until the second arrives.
    if (hi < 0) {
      hi = v;
    } else {
      // For example 'c' then '3' gives 12 << 4 | 3 = 0xc3.
      out.push_back(static_cast<uint8_t>(hi << 4 | v));
      hi = -1;
    }
  }
  return out;
}

// Comparing hex strings rather than byte vectors makes a gtest failure print both sides readably.
std::string ToHex(std::span<const uint8_t> bytes) {
  static const char kDigits[] = "0123456789abcdef";
  std::string out;
  for (uint8_t b : bytes) {
    // High nibble first, so 0xc3 becomes "c3", matching how Hex reads it back.
    out.push_back(kDigits[b >> 4]);
    out.push_back(kDigits[b & 15]);
  }
  return out;
}

// The client's original Destination Connection ID. DeriveInitialSecrets keys both initial secrets
// from it, and RetryIntegrityTag binds to it.
const std::vector<uint8_t> kDcid = Hex("8394c8f03e515708");

// Protects one packet the way ngtcp2 does with our callbacks: AEAD over the payload with the
// header as associated data, then header protection from a sample of the ciphertext.
std::vector<uint8_t> Protect(const ngtcp2_crypto_ctx& ctx, const PacketKeys& keys,
                             std::vector<uint8_t> header, size_t pn_len, uint64_t pn,
                             const std::vector<uint8_t>& payload) {
  KeyContexts contexts;
  EXPECT_TRUE(NewKeyContexts(ctx, keys, &contexts));
  // The nonce is the IV with the packet number XORed into its low-order bytes, big-endian. pn = 2
  // changes only the last IV byte, by ^ 0x02.
  std::array<uint8_t, kIvLen> nonce = keys.iv;
  // Eight bytes cover the full 64-bit packet number, not just the pn_len bytes the header carries.
  for (size_t i = 0; i < 8; ++i) nonce[kIvLen - 1 - i] ^= static_cast<uint8_t>(pn >> (8 * i));

  // max_overhead leaves room for the AEAD tag after the payload.
  std::vector<uint8_t> sealed(payload.size() + ctx.aead.max_overhead);
  EXPECT_EQ(Encrypt(sealed.data(), &ctx.aead, &contexts.aead, payload.data(), payload.size(),
                    nonce.data(), nonce.size(), header.data(), header.size()),
            0);

  // The caller's header ends with the unprotected packet number, pn_len bytes long.
  size_t pn_offset = header.size() - pn_len;
  // The sample starts 4 bytes after the start of the packet number field. That field ends where
  // the ciphertext begins, so the offset into sealed is 4 - pn_len: 0 for pn_len 4, 2 for pn_len
  // 2.
  const uint8_t* sample = sealed.data() + (4 - pn_len);
  uint8_t mask[NGTCP2_HP_SAMPLELEN];
  EXPECT_EQ(HpMask(mask, &ctx.hp, &contexts.hp, sample), 0);
  // Long headers, with the top bit set, mask the low 4 bits of the first byte; short headers mask
  // the low 5. This must happen before the packet number bytes are masked, which read nothing from
  // it.
  header[0] ^= mask[0] & ((header[0] & 0x80) ? 0x0f : 0x1f);
  // mask[0] went to the first byte, and mask[1] onward goes to the packet number bytes, one per
  // byte.
  for (size_t i = 0; i < pn_len; ++i) header[pn_offset + i] ^= mask[1 + i];

  header.insert(header.end(), sealed.begin(), sealed.end());
  return header;
}

TEST(QuicCrypto, InitialSecretsAndKeys) {
  // Both secrets come from kDcid alone. Each row checks one side's secret and then the key, IV and
  // header protection key derived from that secret.
  InitialSecrets secrets = DeriveInitialSecrets(kDcid);
  ngtcp2_crypto_ctx ctx;
  InitialCryptoContext(&ctx);
  struct Case {
    const char* side;
    std::span<const uint8_t> secret;
    const char *want_secret, *key, *iv, *hp;
  } cases[] = {
      {"client", secrets.client, "c0002e8dc0d66b261d98970b9c675985f1c757edf601b6547f4a34acba6df9a9",
       "1f369613dd76d5467730efcbe3b1a22d", "fa044b2f42a3fd3b46fb255c",
       "9f50449e04a0e810283a1e9933adedd2"},
      {"server", secrets.server, "3c1d363544c85cd2c0ab6b32a666ab4960da78f39e81119206d91afd5109689a",
       "cf3a5331653c364c88f0f379b6067e37", "0ac1493ca1905853b0bba03e",
       "c206b8d9b9f0f37644430b490eeaa314"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.side);
    EXPECT_EQ(ToHex(c.secret), c.want_secret);
    PacketKeys keys;
    ASSERT_TRUE(DerivePacketKeys(ctx, c.secret, &keys));
    // Key() and Hp() are accessors while iv is a plain array, so each is compared through ToHex.
    EXPECT_EQ(ToHex(keys.Key()), c.key);
    EXPECT_EQ(ToHex(keys.iv), c.iv);
    EXPECT_EQ(ToHex(keys.Hp()), c.hp);
  }
}

TEST(QuicCrypto, ClientInitialPacket) {
  std::vector<uint8_t> payload =
      Hex("060040f1010000ed0303ebf8fa56f129 39b9584a3896472ec40bb863cfd3e868"
          "04fe3a47f06a2b69484c000004130113 02010000c000000010000e00000b6578"
          "616d706c652e636f6dff01000100000a 00080006001d00170018001000070005"
          "04616c706e0005000501000000000033 00260024001d00209370b2c9caa47fba"
          "baf4559fedba753de171fa71f50f1ce1 5d43e994ec74d748002b000302030400"
          "0d0010000e0403050306030203080408 050806002d00020101001c0002400100"
          "3900320408ffffffffffffffff050480 00ffff07048000ffff08011001048000"
          "75300901100f088394c8f03e51570806 048000ffff");
  // The padding has to be added before Protect, because the expected ciphertext covers it.
  payload.resize(1162, 0);  // PADDING frames
  std::vector<uint8_t> want =
      Hex("c000000001088394c8f03e5157080000 449e7b9aec34d1b1c98dd7689fb8ec11"
          "d242b123dc9bd8bab936b47d92ec356c 0bab7df5976d27cd449f63300099f399"
          "1c260ec4c60d17b31f8429157bb35a12 82a643a8d2262cad67500cadb8e7378c"
          "8eb7539ec4d4905fed1bee1fc8aafba1 7c750e2c7ace01e6005f80fcb7df6212"
          "30c83711b39343fa028cea7f7fb5ff89 eac2308249a02252155e2347b63d58c5"
          "457afd84d05dfffdb20392844ae81215 4682e9cf012f9021a6f0be17ddd0c208"
          "4dce25ff9b06cde535d0f920a2db1bf3 62c23e596d11a4f5a6cf3948838a3aec"
          "4e15daf8500a6ef69ec4e3feb6b1d98e 610ac8b7ec3faf6ad760b7bad1db4ba3"
          "485e8a94dc250ae3fdb41ed15fb6a8e5 eba0fc3dd60bc8e30c5c4287e53805db"
          "059ae0648db2f64264ed5e39be2e20d8 2df566da8dd5998ccabdae053060ae6c"
          "7b4378e846d29f37ed7b4ea9ec5d82e7 961b7f25a9323851f681d582363aa5f8"
          "9937f5a67258bf63ad6f1a0b1d96dbd4 faddfcefc5266ba6611722395c906556"
          "be52afe3f565636ad1b17d508b73d874 3eeb524be22b3dcbc2c7468d54119c74"
          "68449a13d8e3b95811a198f3491de3e7 fe942b330407abf82a4ed7c1b311663a"
          "c69890f4157015853d91e923037c227a 33cdd5ec281ca3f79c44546b9d90ca00"
          "f064c99e3dd97911d39fe9c5d0b23a22 9a234cb36186c4819e8b9c5927726632"
          "291d6a418211cc2962e20fe47feb3edf 330f2c603a9d48c0fcb5699dbfe58964"
          "25c5bac4aee82e57a85aaf4e2513e4f0 5796b07ba2ee47d80506f8d2c25e50fd"
          "14de71e6c418559302f939b0e1abd576 f279c4b2e0feb85c1f28ff18f58891ff"
          "ef132eef2fa09346aee33c28eb130ff2 8f5b766953334113211996d20011a198"
          "e3fc433f9f2541010ae17c1bf202580f 6047472fb36857fe843b19f5984009dd"
          "c324044e847a4f4a0ab34f719595de37 252d6235365e9b84392b061085349d73"
          "203a4a13e96f5432ec0fd4a1ee65accd d5e3904df54c1da510b0ff20dcc0c77f"
          "cb2c0e0eb605cb0504db87632cf3d8b4 dae6e705769d1de354270123cb11450e"
          "fc60ac47683d7b8d0f811365565fd98c 4c8eb936bcab8d069fc33bd801b03ade"
          "a2e1fbc5aa463d08ca19896d2bf59a07 1b851e6c239052172f296bfb5e724047"
          "90a2181014f3b94a4e97d117b4381303 68cc39dbb2d198065ae3986547926cd2"
          "162f40a29f0c3c8745c0f50fba3852e5 66d44575c29d39a03f0cda721984b6f4"
          "40591f355e12d439ff150aab7613499d bd49adabc8676eef023b15b65bfc5ca0"
          "6948109f23f350db82123535eb8a7433 bdabcb909271a6ecbcb58b936a88cd4e"
          "8f2e6ff5800175f113253d8fa9ca8885 c2f552e657dc603f252e1a8e308f76f0"
          "be79e2fb8f5d5fbbe2e30ecadd220723 c8c0aea8078cdfcb3868263ff8f09400"
          "54da48781893a7e49ad5aff4af300cd8 04a6b6279ab3ff3afb64491c85194aab"
          "760d58a606654f9f4400e8b38591356f bf6425aca26dc85244259ff2b19c41b9"
          "f96f3ca9ec1dde434da7d2d392b905dd f3d1f9af93d1af5950bd493f5aa731b4"
          "056df31bd267b6b90a079831aaf579be 0a39013137aac6d404f518cfd4684064"
          "7e78bfe706ca4cf5e9c5453e9f7cfd2b 8b4c8d169a44e55c88d4a9a7f9474241"
          "e221af44860018ab0856972e194cd934");
  ngtcp2_crypto_ctx ctx;
  InitialCryptoContext(&ctx);
  PacketKeys keys;
  ASSERT_TRUE(DerivePacketKeys(ctx, DeriveInitialSecrets(kDcid).client, &keys));
  // pn_len 4 and pn 2 have to agree with the last four bytes of the unprotected header passed in.
  std::vector<uint8_t> got =
      Protect(ctx, keys, Hex("c300000001088394c8f03e5157080000449e00000002"), 4, 2, payload);
  EXPECT_EQ(ToHex(got), ToHex(want));
}

TEST(QuicCrypto, ServerInitialPacket) {
  std::vector<uint8_t> payload =
      Hex("02000000000600405a020000560303ee fce7f7b37ba1d1632e96677825ddf739"
          "88cfc79825df566dc5430b9a045a1200 130100002e00330024001d00209d3c94"
          "0d89690b84d08a60993c144eca684d10 81287c834d5311bcf32bb9da1a002b00"
          "020304");
  std::vector<uint8_t> want =
      Hex("cf000000010008f067a5502a4262b500 4075c0d95a482cd0991cd25b0aac406a"
          "5816b6394100f37a1c69797554780bb3 8cc5a99f5ede4cf73c3ec2493a1839b3"
          "dbcba3f6ea46c5b7684df3548e7ddeb9 c3bf9c73cc3f3bded74b562bfb19fb84"
          "022f8ef4cdd93795d77d06edbb7aaf2f 58891850abbdca3d20398c276456cbc4"
          "2158407dd074ee");
  ngtcp2_crypto_ctx ctx;
  InitialCryptoContext(&ctx);
  PacketKeys keys;
  ASSERT_TRUE(DerivePacketKeys(ctx, DeriveInitialSecrets(kDcid).server, &keys));
  std::vector<uint8_t> got =
      Protect(ctx, keys, Hex("c1000000010008f067a5502a4262b50040750001"), 2, 1, payload);
  EXPECT_EQ(ToHex(got), ToHex(want));
}

TEST(QuicCrypto, ChaChaShortHeaderPacket) {
  std::vector<uint8_t> secret =
      Hex("9ac312a7f877468ebe69422748ad00a15443f18203a07d6060f688f30f21632b");
  ngtcp2_crypto_ctx ctx;
  // 0x1303 is the TLS 1.3 ChaCha20-Poly1305 suite, so its key and header protection key are 32
  // bytes, as checked below.
  ASSERT_TRUE(CryptoContextForSuite(0x1303, &ctx));
  PacketKeys keys;
  ASSERT_TRUE(DerivePacketKeys(ctx, secret, &keys));
  EXPECT_EQ(ToHex(keys.Key()), "c6d98ff3441c3fe1b2182094f69caa2ed4b716b65488960a7a984979fb23e1c8");
  EXPECT_EQ(ToHex(keys.iv), "e0459b3474bdd0e44a41c144");
  EXPECT_EQ(ToHex(keys.Hp()), "25a282b9e82f06f21f488917a4fc8f1b73573685608597d0efcb076b0ab7a7a4");
  // The key update secret ("quic ku") that UpdateKey derives.
  std::array<uint8_t, 32> ku;
  // HKDF-Expand-Label with the suite's hash gives the next generation's secret from the current
  // one.
  ASSERT_TRUE(HkdfExpandLabel(ctx.md, secret, "quic ku", ku));
  EXPECT_EQ(ToHex(ku), "1223504755036d556342ee9361d253421a826c9ecdf3c7148684b36b714881f9");

  // 654360564 is 0x2700bff4. The 3-byte field carries only 00 bf f4, while the nonce uses the full
  // number. With pn_len 3 the sample starts at ciphertext offset 1, and the 1-byte payload plus a
  // 16-byte tag gives exactly the 16 bytes it needs.
  std::vector<uint8_t> got = Protect(ctx, keys, Hex("4200bff4"), 3, 654360564, Hex("01"));
  EXPECT_EQ(ToHex(got), "4cfe4189655e5cd55c41f69080575d7999c25a5bfb");
}

TEST(QuicCrypto, DecryptRoundTripAndTamper) {
  // Every suite: what Encrypt seals, Decrypt opens; a flipped bit is a decryption failure.
  for (uint16_t suite : {0x1301, 0x1302, 0x1303}) {
    SCOPED_TRACE(suite);
    ngtcp2_crypto_ctx ctx;
    ASSERT_TRUE(CryptoContextForSuite(suite, &ctx));
    // The secret is as long as the suite's hash: 32 bytes for SHA-256, 48 for 0x1302's SHA-384.
    // DerivePacketKeys is fed what the suite expects.
    std::vector<uint8_t> secret(HashLength(ctx.md), 0x5a);
    PacketKeys keys;
    ASSERT_TRUE(DerivePacketKeys(ctx, secret, &keys));
    KeyContexts contexts;
    ASSERT_TRUE(NewKeyContexts(ctx, keys, &contexts));
    const std::string plain = "GET /index.html over a protected packet";
    const uint8_t aad[] = {0x41, 0x01, 0x02};
    std::vector<uint8_t> sealed(plain.size() + ctx.aead.max_overhead);
    // The IV is used directly as the nonce, since this test checks sealing and opening rather than
    // packet number mixing.
    ASSERT_EQ(Encrypt(sealed.data(), &ctx.aead, &contexts.aead,
                      reinterpret_cast<const uint8_t*>(plain.data()), plain.size(), keys.iv.data(),
                      kIvLen, aad, sizeof aad),
              0);
    std::vector<uint8_t> opened(plain.size());
    ASSERT_EQ(Decrypt(opened.data(), &ctx.aead, &contexts.aead, sealed.data(), sealed.size(),
                      keys.iv.data(), kIvLen, aad, sizeof aad),
              0);
    EXPECT_EQ(std::string(opened.begin(), opened.end()), plain);
    // Flipping one bit of the ciphertext must make the tag check fail, not yield altered
    // plaintext.
    sealed[3] ^= 0x01;
    EXPECT_EQ(Decrypt(opened.data(), &ctx.aead, &contexts.aead, sealed.data(), sealed.size(),
                      keys.iv.data(), kIvLen, aad, sizeof aad),
              NGTCP2_ERR_DECRYPT);
  }
  ngtcp2_crypto_ctx unused;
  // 0x1304 is refused, so only the three suites above can be set up.
  EXPECT_FALSE(CryptoContextForSuite(0x1304, &unused));  // AES-128-CCM is not offered
}

TEST(QuicCrypto, RetryIntegrityTag) {
  std::vector<uint8_t> retry =
      Hex("ff000000010008f067a5502a4262b574 6f6b656e04a265ba2eff4d829058fb3f"
          "0f2496ba");
  // A Retry packet ends in its 16-byte integrity tag. The tag is computed over everything before
  // it, together with the original DCID.
  std::span<const uint8_t> body(retry.data(), retry.size() - 16);
  std::span<const uint8_t> tag(retry.data() + retry.size() - 16, 16);
  EXPECT_EQ(ToHex(RetryIntegrityTag(kDcid, body)), ToHex(tag));
  // The tag binds the original DCID: another one gives another tag.
  std::vector<uint8_t> other = kDcid;
  // Flipping one bit of the original DCID must change the tag.
  other[0] ^= 1;
  EXPECT_NE(ToHex(RetryIntegrityTag(other, body)), ToHex(tag));
}

TEST(QuicCrypto, RetryPacketFromNgtcp2VerifiesWithTag) {
  // ngtcp2 writes Retry packets through our Encrypt callback and Retry AEAD context.
  ngtcp2_crypto_aead_ctx aead_ctx;
  ASSERT_TRUE(NewRetryAeadContext(&aead_ctx));
  ngtcp2_crypto_aead aead = RetryAead();
  ngtcp2_cid dcid, scid, odcid;
  // The Retry goes to a client with an empty connection ID. The original DCID passed to the writer
  // is kDcid, which RetryIntegrityTag is checked with below.
  ngtcp2_cid_init(&dcid, nullptr, 0);
  std::vector<uint8_t> scid_bytes = Hex("f067a5502a4262b5");
  ngtcp2_cid_init(&scid, scid_bytes.data(), scid_bytes.size());
  ngtcp2_cid_init(&odcid, kDcid.data(), kDcid.size());
  const uint8_t token[] = {'t', 'o', 'k', 'e', 'n'};
  uint8_t buf[256];
  // ngtcp2 computes the Retry tag by calling our Encrypt with the Retry AEAD and context. Matching
  // RetryIntegrityTag therefore shows that both paths agree.
  ngtcp2_ssize n = ngtcp2_pkt_write_retry(buf, sizeof buf, NGTCP2_PROTO_VER_V1, &dcid, &scid,
                                          &odcid, token, sizeof token, Encrypt, &aead, &aead_ctx);
  // The context is only needed while the packet is written, so it is freed before the checks.
  DeleteAeadContext(&aead_ctx);
  // The result must be longer than the tag, so that the body span below is not empty.
  ASSERT_GT(n, 16);
  std::span<const uint8_t> packet(buf, static_cast<size_t>(n));
  EXPECT_EQ(ToHex(RetryIntegrityTag(kDcid, packet.first(packet.size() - 16))),
            ToHex(packet.last(16)));
}

TEST(QuicCrypto, StatelessResetTokens) {
  std::array<uint8_t, 32> secret{};
  secret[0] = 7;
  // key and same are built from the same secret; other is default-constructed.
  ResetTokenKey key(secret), same(secret), other;
  std::vector<uint8_t> cid_a = Hex("0102030405060708"), cid_b = Hex("0102030405060709");
  uint8_t a[kStatelessResetTokenLen], a2[kStatelessResetTokenLen], b[kStatelessResetTokenLen],
      c[kStatelessResetTokenLen];
  key.Token(cid_a, a);
  same.Token(cid_a, a2);
  key.Token(cid_b, b);
  other.Token(cid_a, c);
  EXPECT_EQ(ToHex(a), ToHex(a2));  // a restarted worker with the same secret answers alike
  // A connection ID differing in its last byte must give a different token under the same key.
  EXPECT_NE(ToHex(a), ToHex(b));
  EXPECT_NE(ToHex(a), ToHex(c));
}

}  // namespace
}  // namespace quarrow::net::quic
