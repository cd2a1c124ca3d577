// Dotted quads and the gateway table's route choice.
#include <gtest/gtest.h>

#include "kit/tcpip.h"

namespace {

TEST(ParseIp, DottedQuadsOnly) {
  struct quad_case {
    const char *text;
    uint32_t want;
  };
  const quad_case cases[] = {
      {"10.0.2.15", 0x0A00020F},       {"255.255.255.255", 0xFFFFFFFF},
      {"1.2.3.4", 0x01020304},         {"010.000.002.015", 0x0A00020F},
      {"0.0.0.0", 0},                  {"", 0},
      {"1.2.3", 0},                    {"1.2.3.4.5", 0},
      {"256.1.1.1", 0},                {"1.2.3.4 ", 0},
      {" 1.2.3.4", 0},                 {"1..2.3", 0},
      {"1.2.3.", 0},                   {"1234.1.1.1", 0},
      {"0001.1.1.1", 0},               {"1.2.3.4x", 0},
      {"mail.example.org", 0},         {"-1.2.3.4", 0},
  };
  for (const auto &c : cases) EXPECT_EQ(tcpip_parse_ip(c.text), c.want) << '"' << c.text << '"';
  EXPECT_EQ(tcpip_parse_ip(nullptr), 0u);
}

TEST(Swap16, SwapsBytes) {
  EXPECT_EQ(tcpip_swap16(0x006E), 0x6E00);
  EXPECT_EQ(tcpip_swap16(tcpip_swap16(995)), 995);
}

// The gateway table is global. Setting the count to zero before and after each test hides earlier
// entries, though their contents stay in the array.
class Gateways : public ::testing::Test {
 protected:
  void SetUp() override { tcpip_gateway_count = 0; }
  void TearDown() override { tcpip_gateway_count = 0; }
};

TEST_F(Gateways, MostSpecificSubnetElseDefault) {
  ASSERT_EQ(tcpip_add_gateway("10.0.0.2,192.168.0.0,255.255.0.0", 0), 1);
  ASSERT_EQ(tcpip_add_gateway("10.0.0.1", 0), 1);
  ASSERT_EQ(tcpip_add_gateway("10.0.0.3,192.168.5.0,255.255.255.0", 0), 1);
  ASSERT_EQ(tcpip_add_gateway("10.0.0.9", 0), 1);  // a second default is never chosen
  struct route_case {
    uint32_t dest, gateway;
  };
  // The /16 was added before the /24, so the first case shows that the longer mask decides and not
  // the order of the lines.
  const route_case cases[] = {
      {0xC0A80509, 0x0A000003},  // 192.168.5.9: the /24 beats the /16
      {0xC0A80601, 0x0A000002},  // 192.168.6.1
      {0x08080808, 0x0A000001},  // elsewhere: the first default
      {0xC0A90501, 0x0A000001},  // 192.169.5.1 is outside both subnets
  };
  for (const auto &c : cases) EXPECT_EQ(tcpip_route(c.dest), c.gateway) << std::hex << c.dest;
}

TEST_F(Gateways, NoDefaultMeansNoRouteOffTheSubnets) {
  ASSERT_EQ(tcpip_add_gateway("10.0.0.2,192.168.0.0,255.255.0.0", 0), 1);
  EXPECT_EQ(tcpip_route(0xC0A80001), 0x0A000002u);
  EXPECT_EQ(tcpip_route(0x08080808), 0u);
  // The old entry is still in the array here, so this also proves that the lookup stops at the
  // count.
  tcpip_gateway_count = 0;
  EXPECT_EQ(tcpip_route(0x08080808), 0u);
}

TEST_F(Gateways, SubnetWithoutMaskTakesItsClassMask) {
  struct class_case {
    const char *text;
    uint32_t mask;
  };
  // The class comes from the subnet's first number, not the gateway's: 10 gives /8, 172 gives /16
  // and 192 gives /24.
  const class_case cases[] = {
      {"10.0.0.1,10.0.0.0", 0xFF000000},
      {"10.0.0.1,172.16.0.0", 0xFFFF0000},
      {"10.0.0.1,192.168.7.0", 0xFFFFFF00},
  };
  for (const auto &c : cases) {
    // Emptying the table makes each line land in entry 0, which the mask check reads.
    tcpip_gateway_count = 0;
    ASSERT_EQ(tcpip_add_gateway(c.text, 0), 1) << c.text;
    EXPECT_EQ(tcpip_gateways[0].mask, c.mask) << c.text;
  }
}

TEST_F(Gateways, MalformedLinesAddNothing) {
  const char *bad[] = {"",
                       "gateway",
                       "0.0.0.0",
                       "10.0.0.1,",
                       "10.0.0.1,192.168.0",
                       "10.0.0.1,192.168.0.0,255.255.0",
                       "10.0.0.1,192.168.0.0,255.255.0.0,1.2.3.4",
                       "10.0.0.1 ,192.168.0.0"};
  for (const char *text : bad) EXPECT_EQ(tcpip_add_gateway(text, 0), 0) << '"' << text << '"';
  // A refused line must not use up a slot either, which the return value alone would not show.
  EXPECT_EQ(tcpip_gateway_count, 0);
  EXPECT_EQ(tcpip_add_gateway(nullptr, 0), 0);
}

TEST_F(Gateways, TableHoldsTwelve) {
  char text[64];
  for (int i = 0; i < tcpip_gateway_max; i++) {
    snprintf(text, sizeof text, "10.0.0.%d,10.%d.0.0,255.255.0.0", i + 1, i + 1);
    ASSERT_EQ(tcpip_add_gateway(text, 0), 1) << i;
  }
  EXPECT_EQ(tcpip_add_gateway("10.0.0.99", 0), 0);
  EXPECT_EQ(tcpip_gateway_count, tcpip_gateway_max);
  EXPECT_EQ(tcpip_route(0x0A0C0001), 0x0A00000Cu);  // the twelfth entry works
  EXPECT_EQ(tcpip_route(0x08080808), 0u);           // the refused default never arrived
}

}  // namespace
