#include "core/valid.h"

#include <string>

#include <gtest/gtest.h>

namespace kx {
namespace {

using namespace std::string_literals;

TEST(ContainerName, AcceptsLetterThenLettersDigitsAndInnerHyphens) {
  std::string longest = "a" + std::string(62, 'b') + "1";
  for (const std::string& name : {"x"s, "Tenant-01"s, "a-b-c"s, "ABC"s, "a1"s, longest}) {
    EXPECT_TRUE(valid::ContainerName(name)) << name;
  }
}

TEST(ContainerName, RejectsEverythingElse) {
  std::string too_long = "a" + std::string(63, 'b') + "1";
  for (const std::string& name :
       {""s, "1abc"s, "-abc"s, "abc-"s, "a_b"s, "a.b"s, "a b"s, "abc\n"s, too_long}) {
    EXPECT_FALSE(valid::ContainerName(name)) << name;
  }
}

TEST(SnapshotName, AcceptsPlainNamesUpTo63Characters) {
  std::string longest = "a" + std::string(62, 'b');
  for (const std::string& name : {"s"s, "20240115-100000"s, "auto-20240115-100000"s, "before_v5.3"s, longest}) {
    EXPECT_TRUE(valid::SnapshotName(name)) << name;
  }
}

TEST(SnapshotName, RejectsWhatCouldLeaveADirectoryOrNeedQuoting) {
  std::string too_long = "a" + std::string(63, 'b');
  for (const std::string& name : {""s, "."s, ".."s, "../etc"s, "a/b"s, "-rf"s, "_x"s, "a b"s, "a\n"s,
                                  "a\0b"s, "snap;rm"s, "a$b"s, too_long}) {
    EXPECT_FALSE(valid::SnapshotName(name)) << name;
  }
}

TEST(IPAddress, AcceptsIPv4WithOrWithoutPrefix) {
  for (std::string text : {"192.168.1.10", "0.0.0.0", "10.0.0.0/8", "10.0.0.1/8", "1.2.3.4/1", "1.2.3.4/32",
                           "0.0.0.0/0"}) {
    EXPECT_TRUE(valid::IPAddress(text)) << text;
  }
}

TEST(IPAddress, RejectsIPv6AndMalformedText) {
  for (std::string text : {"", "2001:db8::1", "2001:db8::/32", "::1", "300.1.1.1", "1.2.3",
                           "10.0.0.0/33", "1.2.3.4/", "1.2.3.4/-1", "1.2.3.4/+8", "1.2.3.4/08",
                           "1.2.3.4/8/8", " 1.2.3.4", "::ffff:10.1.2.3/95", "host.example",
                           // Apache refuses a prefix of 0 on any address but the one form
                           // its site writer reads as everyone, and mapped IPv6 forms
                           // anywhere; iptables refuses their prefixes above 32.
                           "1.2.3.4/0", "10.0.0.0/0", "0.0.0.0/00", "::ffff:10.1.2.3", "::ffff:10.1.2.3/96",
                           "::ffff:10.1.2.3/128", "::ffff:0.0.0.0/96"}) {
    EXPECT_FALSE(valid::IPAddress(text)) << text;
  }
}

// The text goes on into firewall rules and Apache sites: an address that is
// good up to a NUL must not carry the lines after it along.
TEST(IPAddress, RejectsTextAfterAnEmbeddedNul) {
  for (const std::string& text : {"1.2.3.4\0"s, "1.2.3.4\0\n-A FORWARD -j ACCEPT"s, "10.0.0.0/8\0x"s,
                                   "::ffff:10.1.2.3\0\nRequire all granted"s, "0.0.0.0/0\0\nRequire all granted"s}) {
    EXPECT_FALSE(valid::IPAddress(text)) << text;
    EXPECT_FALSE(valid::IPv4Address(text)) << text;
  }
}

// A container's own address lands in DNAT targets and proxy URLs, where only
// a plain dotted address keeps its meaning.
TEST(IPv4Address, TakesOnlyAPlainDottedAddress) {
  for (std::string text : {"10.0.3.15", "0.0.0.0", "255.255.255.255"}) EXPECT_TRUE(valid::IPv4Address(text)) << text;
  for (std::string text : {"", "10.0.3.0/24", "::ffff:10.0.3.15", "2001:db8::1", "10.0.3", "010.0.3.15",
                           "10.0.3.15 ", "10.0.3.15 -j ACCEPT", "10.0.3.15\n", "host.example"}) {
    EXPECT_FALSE(valid::IPv4Address(text)) << text;
  }
}

}  // namespace
}  // namespace kx
