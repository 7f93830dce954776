// Known answers printed by handshake_vectors.py, a second model of the protocol written
// independently in Python: fixed static and ephemeral keys, the initiation and response
// on the wire (mac1 included), the initiator's transport keys, and a cookie reply to the
// initiation with the mac2 a retry then carries.
#pragma once

#include <cstdint>

namespace ordaline::wg::testing {

inline const char* kStaticI = "1111111111111111111111111111111111111111111111111111111111111151";
inline const char* kStaticR = "2222222222222222222222222222222222222222222222222222222222222262";
inline const char* kEphemeralI = "3333333333333333333333333333333333333333333333333333333333333373";
inline const char* kEphemeralR = "4444444444444444444444444444444444444444444444444444444444444444";
inline const char* kPsk = "606162636465666768696a6b6c6d6e6f707172737475767778797a7b7c7d7e7f";
inline const char* kTimestamp = "400000006553f1000000000a";
inline const char* kInitiation =
    "01000000040302017b0d47d93427f8311160781c7c733fd89f88970aef490d8aa0ee19a4cb8a1b1481e4"
    "98317da959fba46669572516a5e6c021bfa620bb6c56ca0082e1feae14988c2c64d024c617734a263f76"
    "a008df04d0f94bad8ee75ec2e1c2695f2c6cc69e44bb38116ffee8bd3893ea128b80687a08681f214053"
    "1d6c479615dd00000000000000000000000000000000";
inline const char* kResponse =
    "02000000d0c0b0a004030201ff2ee45601ec1b67310c7790404585ae697331eee1c1f8cf2419731c1fff"
    "3e6b3a62df1a3e10514b302c0e53178fd1ac4817486a6f65f728be2a96158ade0aec0000000000000000"
    "0000000000000000";
inline const char* kSendI = "9bcafe272d240f5d2d264fb40c121def0338cdfbb8e976041a23d34e215dc270";
inline const char* kRecvI = "c3a6601c435bb2e64c48478f605c8928d3686067c093c354eddd6e606177662e";
inline constexpr uint32_t kIndexI = 0x01020304;
inline constexpr uint32_t kIndexR = 0xa0b0c0d0;

inline const char* kCookieReply =
    "0300000004030201e0e1e2e3e4e5e6e7e8e9eaebecedeeeff0f1f2f3f4f5f6f769e8f1d37e06360961916874"
    "ee9af5eabecf93b2bcde44ba00cc7504fc31299d";
inline const char* kMac2 = "794e1b5497a94013034ba296971f765d";

}  // namespace ordaline::wg::testing
