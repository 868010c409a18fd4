/*
 * Runs parseRc on whole .rc texts. One test reads every supported option back from two services;
 * the other runs table cases of bad input, each expecting a service count and a text in the first
 * warning.
 */
#include "rc_parser.h"

#include <gtest/gtest.h>

namespace vdev {
namespace {

TEST(RcParserTest, ServicesAndTheirOptions) {
    RcResult r;
    parseRc(
        "# comment\n"
        "service qotid /vendor/bin/qotid --flag 3   # trailing comment\n"
        "    class main\n"
        "    user system\n"
        "    group system camera\n"
        "    oneshot\n"
        "\n"
        "service late /vendor/bin/late\n"
        "    disabled\n",
        "a.rc", &r);
    ASSERT_EQ(2u, r.services.size());
    const ServiceSpec& s = r.services[0];
    EXPECT_EQ("qotid", s.name);
    EXPECT_EQ((std::vector<std::string>{"/vendor/bin/qotid", "--flag", "3"}), s.argv);
    EXPECT_EQ("main", s.className);
    EXPECT_EQ("system", s.user);
    EXPECT_EQ((std::vector<std::string>{"system", "camera"}), s.groups);
    EXPECT_TRUE(s.oneshot);
    EXPECT_FALSE(s.disabled);
    EXPECT_EQ("a.rc:2", s.origin);
    EXPECT_TRUE(r.services[1].disabled);
    EXPECT_EQ("default", r.services[1].className);
    EXPECT_TRUE(r.warnings.empty());
}

TEST(RcParserTest, BadLinesAreSkippedWithAWarning) {
    struct Case {
        const char* text;
        size_t services;
        const char* warning;
    };
    const std::vector<Case> cases = {
        {"service onlyname\n", 0, "needs a name and a path"},
        {"service bad/name /bin/true\n", 0, "invalid service name"},
        {"service a /bin/true\n    critical\n", 1, "unsupported option 'critical'"},
        {"service a /bin/true\nservice a /bin/false\n", 1, "already defined"},
        {"    class main\n", 0, "outside any section"},
        {"on boot\n    start a\nservice a /bin/true\n", 1, "'on' sections"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        RcResult r;
        parseRc(c.text, "x.rc", &r);
        EXPECT_EQ(c.services, r.services.size());
        ASSERT_FALSE(r.warnings.empty());
        // Only the first warning is checked against the expected text.
        EXPECT_NE(std::string::npos, r.warnings[0].find(c.warning)) << r.warnings[0];
    }
}

}  // namespace
}  // namespace vdev
