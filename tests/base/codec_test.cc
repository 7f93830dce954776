#include "base/codec.h"

#include <gtest/gtest.h>

namespace ordaline {
namespace {

std::string asText(const SecretBytes& b) { return std::string(b.begin(), b.end()); }

TEST(Base64Test, DecodesStrictStandardForm) {
  struct Case {
    const char* in;
    const char* out;  // nullptr: refused
  } cases[] = {
      {"", ""},
      {"Zg==", "f"},
      {"Zm8=", "fo"},
      {"Zm9v", "foo"},
      {"Zm9vYg==", "foob"},
      {"+/+/", "\xfb\xff\xbf"},
      {"Zg", nullptr},         // padding is required
      {"Zg=", nullptr},
      {"Zm9", nullptr},
      {"Zh==", nullptr},       // unused bits set
      {"Zm9=", nullptr},
      {"Z===", nullptr},
      {"====", nullptr},
      {"Zg==Zg==", nullptr},   // padding only at the end
      {"Zg=a", nullptr},
      {"Zm9v\n", nullptr},
      {"Zm 9", nullptr},
      {"Zm-_", nullptr},       // URL alphabet is another encoding
      {"Zm9v=", nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    auto r = base64Decode(c.in);
    if (c.out == nullptr) {
      EXPECT_FALSE(r.has_value());
    } else {
      ASSERT_TRUE(r.has_value());
      EXPECT_EQ(asText(*r), c.out);
    }
  }
}

TEST(Base64Test, KeyLengthForms) {
  const char* key = "yAnz5TF+lXXJte14tji3zlMNq+hd2rYUIgJBgB3fBmk=";
  auto r = base64Decode(key);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->size(), 32u);
  // The same key without its final "=" (43 characters) is not standard base64.
  EXPECT_FALSE(base64Decode(std::string_view(key, 43)));
  // The last character of a 32-byte key carries 4 bits; any of the 2 unused set: refused.
  EXPECT_FALSE(base64Decode("yAnz5TF+lXXJte14tji3zlMNq+hd2rYUIgJBgB3fBmn="));
  EXPECT_FALSE(base64Decode("yAnz5TF+lXXJte14tji3zlMNq+hd2rYUIgJBgB3fBml="));
}

TEST(Base64Test, RoundTrip) {
  std::string all;
  for (int i = 0; i < 256; i++) all += static_cast<char>(i);
  for (size_t n = 0; n <= all.size(); n += 37) {
    auto enc = base64Encode(reinterpret_cast<const unsigned char*>(all.data()), n);
    auto dec = base64Decode(enc.view());
    ASSERT_TRUE(dec) << n;
    EXPECT_EQ(asText(*dec), all.substr(0, n));
  }
  EXPECT_EQ(base64Encode(reinterpret_cast<const unsigned char*>("fo"), 2).view(), "Zm8=");
}

TEST(HexTest, EncodeDecode) {
  const unsigned char b[] = {0x00, 0x0f, 0xa5, 0xff};
  EXPECT_EQ(hexEncode(b, 4).view(), "000fa5ff");
  auto d = hexDecode("000FA5ff");
  ASSERT_TRUE(d);
  EXPECT_EQ(*d, SecretBytes(b, b + 4));
  EXPECT_FALSE(hexDecode("abc"));
  EXPECT_FALSE(hexDecode("zz"));
  EXPECT_FALSE(hexDecode("0x"));
  EXPECT_TRUE(hexDecode("")->empty());
}

}  // namespace
}  // namespace ordaline
