#include "common/clicfg/urlcheck/urlcheck.h"

#include <gtest/gtest.h>

namespace common::clicfg::urlcheck {
namespace {

TEST(ValidateRemoteURL, Cases) {
    struct Case {
        std::string raw;
        std::string want;  // empty: accepted
    } cases[] = {
        {"", "url is empty"},
        {"  \t ", "url is empty"},
        {"example.com/path", "url scheme \"\" not allowed (only http and https)"},
        {"ftp://example.com/", "url scheme \"ftp\" not allowed (only http and https)"},
        {"file:///etc/passwd", "url scheme \"file\" not allowed (only http and https)"},
        {"HTTPS://example.com/", ""},
        {"https:///path", "url has no host: \"https:///path\""},
        {"https:opaque", "url has no host: \"https:opaque\""},
        {"http://[::1", "url is malformed: parse \"http://[::1\": missing ']' in host"},
        {"https://example.com:80x/", "url is malformed: parse \"https://example.com:80x/\": invalid port \":80x\" after host"},
        {"https://exa mple.com/", "url is malformed: parse \"https://exa mple.com/\": invalid character \" \" in host name"},
        {"https://%31%30.0.0.1/", "url is malformed: parse \"https://%31%30.0.0.1/\": invalid URL escape \"%31\""},
        {"https://example.com/\n", "url is malformed: parse \"https://example.com/\\n\": net/url: invalid control character in URL"},
        {":foo", "url is malformed: parse \":foo\": missing protocol scheme"},
        {"127.0.0.1:8080", "url is malformed: parse \"127.0.0.1:8080\": first path segment in URL cannot contain colon"},
        // The metadata address, in every spelling.
        {"https://169.254.169.254/latest", "url host \"169.254.169.254\" is the cloud metadata IP and is blocked"},
        {"http://169.254.169.254./", "url host \"169.254.169.254.\" is the cloud metadata IP and is blocked"},
        {"https://[::ffff:169.254.169.254]/", "url host \"169.254.169.254\" is link-local unicast and is blocked"},
        {"https://[::ffff:a9fe:a9fe]/", "url host \"169.254.169.254\" is link-local unicast and is blocked"},
        // Forms the C resolver reads as addresses although they are not dotted decimal.
        {"https://2852039166/", "url host \"2852039166\" is the cloud metadata IP and is blocked"},
        {"https://0xa9.0xfe.0xa9.0xfe/", "url host \"0xa9.0xfe.0xa9.0xfe\" is the cloud metadata IP and is blocked"},
        {"https://0251.254.169.254/", "url host \"0251.254.169.254\" is the cloud metadata IP and is blocked"},
        {"https://169.254.43518/", "url host \"169.254.43518\" is the cloud metadata IP and is blocked"},
        {"https://0XA9FEA9FE/", "url host \"0XA9FEA9FE\" is the cloud metadata IP and is blocked"},
        {"https://167772161/", "url host \"10.0.0.1\" is in a private network and is blocked"},
        {"https://10.1/", "url host \"10.0.0.1\" is in a private network and is blocked"},
        {"https://012.0.0.1/", "url host \"10.0.0.1\" is in a private network and is blocked"},
        {"https://10.0.0.1./", "url host \"10.0.0.1\" is in a private network and is blocked"},
        {"https://0/", "url host \"0.0.0.0\" is the unspecified address and is blocked"},
        {"http://0x7f.1/", ""},
        {"http://2130706433:8080/", ""},
        // Zones do not hide the address they qualify.
        {"https://[fe80::1%25eth0]/", "url host \"fe80::1\" is link-local unicast and is blocked"},
        {"https://[fd00::1%25x]:443/", "url host \"fd00::1\" is in a private network and is blocked"},
        {"http://[::1%25lo]:7474/", ""},
        // The classes.
        {"https://10.1.2.3/", "url host \"10.1.2.3\" is in a private network and is blocked"},
        {"https://172.16.0.1/", "url host \"172.16.0.1\" is in a private network and is blocked"},
        {"https://172.32.0.1/", ""},
        {"https://192.168.0.10/", "url host \"192.168.0.10\" is in a private network and is blocked"},
        {"https://[fd00::5]/", "url host \"fd00::5\" is in a private network and is blocked"},
        {"https://[FE80:0:0:0:0:0:0:1]/", "url host \"fe80::1\" is link-local unicast and is blocked"},
        {"https://224.0.0.1/", "url host \"224.0.0.1\" is link-local multicast and is blocked"},
        {"https://[ff02::1]/", "url host \"ff02::1\" is link-local multicast and is blocked"},
        {"https://[ff12::1]/", "url host \"ff12::1\" is link-local multicast and is blocked"},
        {"https://239.1.2.3/", "url host \"239.1.2.3\" is multicast and is blocked"},
        {"https://[ff05::2]/", "url host \"ff05::2\" is multicast and is blocked"},
        {"https://0.0.0.0/", "url host \"0.0.0.0\" is the unspecified address and is blocked"},
        {"https://[::]/", "url host \"::\" is the unspecified address and is blocked"},
        {"https://[::ffff:10.0.0.1]/", "url host \"10.0.0.1\" is in a private network and is blocked"},
        {"https://[2001:db8:0:0:1:0:0:1]/", ""},
        {"https://127.0.0.1/", ""},
        {"https://[::1]/", ""},
        // Plain http only to the local machine.
        {"http://127.0.0.1:7474/x", ""},
        {"http://[::1]/", ""},
        {"http://localhost/", ""},
        {"http://LocalHost.:11434/", ""},
        {"http://localhost.example/", "http url to non-loopback host \"localhost.example\" is not allowed (use https)"},
        {"http://8.8.8.8/", "http url to non-loopback host \"8.8.8.8\" is not allowed (use https)"},
        {"http://api.example.com/", "http url to non-loopback host \"api.example.com\" is not allowed (use https)"},
        {"https://api.example.com/", ""},
        {"https://8.8.8.8/", ""},
        {"https://user:pa%20ss@api.example.com:8443/v1?q=1#frag", ""},
        // Names are not resolved, even ones that look numeric but are not addresses.
        {"https://internal.corp/", ""},
        {"https://1.2.3.4.5/", ""},
        {"https://4294967296/", ""},
        {"https://0xa9.example/", ""},
    };
    for (const auto& c : cases) {
        platform::Error e = ValidateRemoteURL(c.raw);
        EXPECT_EQ(e.Message(), c.want) << c.raw;
    }
}

TEST(ValidateRemoteURL, MalformedKeepsCause) {
    platform::Error e = ValidateRemoteURL("http://[::1");
    ASSERT_TRUE(e);
    ASSERT_TRUE(e.Unwrap());
    EXPECT_EQ(e.Unwrap().Message(), "parse \"http://[::1\": missing ']' in host");
}

TEST(IPString, Canonical) {
    struct Case {
        std::string in, want;
    } cases[] = {
        {"::", "::"},
        {"::1", "::1"},
        {"2001:db8:0:0:1:0:0:1", "2001:db8::1:0:0:1"},
        {"2001:0:0:1:0:0:0:1", "2001:0:0:1::1"},
        {"fe80:0:1:0:0:0:0:0", "fe80:0:1::"},
        {"1:0:2:0:3:0:4:0", "1:0:2:0:3:0:4:0"},
        {"::ffff:1.2.3.4", "1.2.3.4"},
    };
    for (const auto& c : cases) {
        IP ip{};
        ASSERT_TRUE(ParseHostLiteral(c.in, ip)) << c.in;
        EXPECT_EQ(IPString(ip), c.want) << c.in;
    }
}

}  // namespace
}  // namespace common::clicfg::urlcheck
