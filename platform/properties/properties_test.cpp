// The property calls of libcutils against this device's store.
#include <cutils/properties.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "property_store.h"

namespace {

TEST(PropertiesTest, GetWithDefaults) {
    char value[PROPERTY_VALUE_MAX];
    // Depends on the device having seeded ro.build.type as "user", four characters.
    EXPECT_EQ(4, property_get("ro.build.type", value, "none"));
    EXPECT_STREQ("user", value);
    EXPECT_EQ(4, property_get("test.unset", value, "dflt"));
    EXPECT_STREQ("dflt", value);
    EXPECT_EQ(0, property_get("test.unset", value, nullptr));
    EXPECT_STREQ("", value);
    // An empty value counts as unset.
    ASSERT_EQ(0, property_set("test.empty", ""));
    // Returns 1, the length of the default "d".
    EXPECT_EQ(1, property_get("test.empty", value, "d"));
    // A default longer than a value can be is cut to the largest value.
    std::string longDefault(200, 'x');
    // The default is cut to PROPERTY_VALUE_MAX - 1 = 91 characters.
    EXPECT_EQ(PROPERTY_VALUE_MAX - 1, property_get("test.unset", value, longDefault.c_str()));
}

TEST(PropertiesTest, SetLimits) {
    char value[PROPERTY_VALUE_MAX];
    // 91 characters fit with the terminator in PROPERTY_VALUE_MAX = 92; 92 do not.
    std::string v91(91, 'a'), v92(92, 'a');
    EXPECT_EQ(0, property_set("test.max", v91.c_str()));
    EXPECT_EQ(91, property_get("test.max", value, nullptr));
    EXPECT_EQ(-1, property_set("test.max", v92.c_str()));
    EXPECT_EQ(v91, value);  // untouched, not truncated

    // "test." plus 250 characters is 255, exactly PROPERTY_NAME_LIMIT; one more is refused.
    std::string name255 = "test." + std::string(250, 'n');
    EXPECT_EQ(0, property_set(name255.c_str(), "1"));
    EXPECT_EQ(-1, property_set((name255 + "n").c_str(), "1"));
    // Each name breaks validName: empty, a leading or trailing dot, a double dot, a slash, a space
    // or a newline. get on them returns the empty default.
    for (const char* bad : {"", ".x", "x.", "a..b", "a/b", "../x", "sp ace", "x\n"}) {
        SCOPED_TRACE(bad);
        EXPECT_EQ(-1, property_set(bad, "1"));
        EXPECT_EQ(0, property_get(bad, value, nullptr));
    }
    EXPECT_EQ(-1, property_set(nullptr, "1"));
}

TEST(PropertiesTest, ReadOnlyOnce) {
    char value[PROPERTY_VALUE_MAX];
    EXPECT_EQ(0, property_set("ro.test.once", "first"));
    EXPECT_EQ(-1, property_set("ro.test.once", "second"));
    property_get("ro.test.once", value, nullptr);
    EXPECT_STREQ("first", value);
    // Set on the device before the tests run, so it is already taken.
    EXPECT_EQ(-1, property_set("ro.hardware", "other"));  // seeded at start
}

TEST(PropertiesTest, ReadOnlyRaceHasOneWinner) {
    std::vector<pid_t> children;
    // Eight forked processes set the same ro. name to different values, and link(2) in the store
    // lets exactly one publish.
    for (int i = 0; i < 8; ++i) {
        pid_t pid = fork();
        if (pid == 0) {
            std::string mine = "w" + std::to_string(i);
            // _exit ends the child without running atexit handlers or flushing inherited stdio
            // buffers.
            _exit(property_set("ro.test.race", mine.c_str()) == 0 ? 0 : 1);
        }
        children.push_back(pid);
    }
    int winners = 0;
    for (pid_t pid : children) {
        int status;
        waitpid(pid, &status, 0);
        // A child counts as a winner only if it exited normally with status 0.
        winners += WIFEXITED(status) && WEXITSTATUS(status) == 0;
    }
    EXPECT_EQ(1, winners);
}

TEST(PropertiesTest, BoolAndIntParsing) {
    struct BoolCase {
        const char* value;
        int8_t expected;
    };
    // The default 7 marks values that are neither true nor false. Matching is exact and
    // case-sensitive, and an empty value counts as missing.
    const std::vector<BoolCase> bools = {
        {"1", 1},   {"y", 1},   {"yes", 1}, {"on", 1},  {"true", 1},  {"0", 0},    {"n", 0},
        {"no", 0},  {"off", 0}, {"false", 0}, {"TRUE", 7}, {"2", 7}, {"yess", 7}, {"", 7},
    };
    for (const auto& c : bools) {
        SCOPED_TRACE(c.value);
        ASSERT_EQ(0, property_set("test.bool", c.value));
        EXPECT_EQ(c.expected, property_get_bool("test.bool", 7));
    }
    struct IntCase {
        const char* value;
        int64_t as64;
        int32_t as32;
    };
    // -1 is the default here. "3000000000" and "-2147483649" are out of int32 range,
    // "9223372036854775808" overflows int64, and the rest are not whole numbers.
    const std::vector<IntCase> ints = {
        {"42", 42, 42},
        {"-7", -7, -7},
        {"0x10", 16, 16},
        {"010", 8, 8},
        {"3000000000", 3000000000LL, -1},
        {"-2147483649", -2147483649LL, -1},
        {"9223372036854775808", -1, -1},
        {"12abc", -1, -1},
        {"", -1, -1},
        {"abc", -1, -1},
    };
    for (const auto& c : ints) {
        SCOPED_TRACE(c.value);
        ASSERT_EQ(0, property_set("test.int", c.value));
        EXPECT_EQ(c.as64, property_get_int64("test.int", -1));
        EXPECT_EQ(c.as32, property_get_int32("test.int", -1));
    }
}

TEST(PropertiesTest, ListIsSortedAndComplete) {
    // b is set before a, so a sorted result cannot come from insertion order.
    ASSERT_EQ(0, property_set("test.list.b", "2"));
    ASSERT_EQ(0, property_set("test.list.a", "1"));
    std::vector<std::string> seen;
    ASSERT_EQ(0, property_list(
                     [](const char* k, const char* v, void* cookie) {
                         static_cast<std::vector<std::string>*>(cookie)->push_back(
                             std::string(k) + "=" + v);
                     },
                     &seen));
    auto a = std::find(seen.begin(), seen.end(), "test.list.a=1");
    auto b = std::find(seen.begin(), seen.end(), "test.list.b=2");
    ASSERT_NE(seen.end(), a);
    ASSERT_NE(seen.end(), b);
    EXPECT_LT(a, b);
    EXPECT_TRUE(std::is_sorted(seen.begin(), seen.end()));
}

TEST(PropertiesTest, LoadFileReportsTheBadLine) {
    char path[] = "/data/local/tmp/propsXXXXXX";
    int fd = mkstemp(path);
    ASSERT_GE(fd, 0);
    std::string text = "# comment\n  test.load.a = 1 \n\ntest.load.b=two words\nnot a line\n";
    ASSERT_EQ(static_cast<ssize_t>(text.size()), write(fd, text.data(), text.size()));
    close(fd);
    // Uses the device directory, so the loaded properties land in the real store.
    vp::PropertyStore store(vp::kDevicePropertyDir);
    int bad = 0;
    // Lines before the bad one stay set.
    EXPECT_EQ(-EINVAL, store.loadFile(path, &bad));
    EXPECT_EQ(5, bad);
    std::string v;
    ASSERT_EQ(0, store.get("test.load.a", &v));
    EXPECT_EQ("1", v);
    ASSERT_EQ(0, store.get("test.load.b", &v));
    EXPECT_EQ("two words", v);
    unlink(path);
}

}  // namespace
