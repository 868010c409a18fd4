// The data-collection rows and the manifest tag, as tables of records and texts.
#include <gtest/gtest.h>
#include <string.h>

#include <vector>

#include "vek_kpi.h"

namespace {

// Record lays out the 92-byte raw record that vek_kpi_record_columns reads, each field at a fixed
// offset in host byte order through memcpy.
struct Record {
    int16_t fq = 0, fallback = 0;
    // fsd and sub are lists of up to ten 16-bit entries in which -1 ends the list, so the default
    // {-1} prints as "-".
    std::vector<int16_t> fsd = {-1}, sub = {-1};
    int16_t capture = 0, enrolIdentify = 0, identifyAtEnrol = 0, total = 0;
    char usecase = 'A', selected = 'Y';
    int8_t progress = 0, decision = 0, coverage = 0, quality = 0, templates = 0, templ = 0;
    // t, s and c give the phase columns: gaps s[0]-t, s[1]-c[0], s[2]-c[1] and lengths c[i]-s[i];
    // for plain, 130-100=30 and 180-130=50 give "30" and "50".
    uint32_t t = 0, s[3] = {0, 0, 0}, c[3] = {0, 0, 0};

    std::vector<uint8_t> bytes() const {
        std::vector<uint8_t> r(92, 0);
        auto p16 = [&](size_t at, int16_t v) { memcpy(&r[at], &v, 2); };
        auto p32 = [&](size_t at, uint32_t v) { memcpy(&r[at], &v, 4); };
        p16(0, fq);
        p16(2, fallback);
        // Slots past the vector's end are filled with -1, and entries beyond the tenth are not
        // written.
        for (size_t i = 0; i < 10; ++i) p16(4 + 2 * i, i < fsd.size() ? fsd[i] : -1);
        for (size_t i = 0; i < 10; ++i) p16(24 + 2 * i, i < sub.size() ? sub[i] : -1);
        p16(44, capture);
        p16(46, enrolIdentify);
        p16(48, identifyAtEnrol);
        p16(50, total);
        r[52] = static_cast<uint8_t>(usecase);
        r[53] = static_cast<uint8_t>(selected);
        r[54] = static_cast<uint8_t>(progress);
        r[55] = static_cast<uint8_t>(decision);
        r[56] = static_cast<uint8_t>(coverage);
        r[57] = static_cast<uint8_t>(quality);
        r[58] = static_cast<uint8_t>(templates);
        r[59] = static_cast<uint8_t>(templ);
        memset(&r[60], 0x5a, 4);  // not written to the file
        p32(64, t);
        for (int i = 0; i < 3; ++i) p32(68 + 4 * i, s[i]);
        for (int i = 0; i < 3; ++i) p32(80 + 4 * i, c[i]);
        return r;
    }
};

TEST(KpiRows, ColumnsOfRecords) {
    struct Case {
        const char* what;
        Record record;
        // The four leading columns are left out of each expected string and are not checked here.
        const char* columns;  // after hwid, platform, hardware, buildtype
    };
    Record plain;
    plain.fq = 41;
    plain.fsd = {5, 7, -1};
    plain.capture = 31;
    plain.enrolIdentify = 18;
    plain.total = 49;
    plain.coverage = 80;
    plain.quality = 60;
    plain.decision = 1;
    plain.templates = 2;
    plain.templ = 3;
    plain.progress = 100;
    plain.t = 100;
    plain.s[0] = 130;
    plain.c[0] = 180;
    Record empty;  // every list empty, no fast-tap phase
    empty.usecase = 'E';
    empty.selected = 'N';
    empty.coverage = -3;
    Record phases = plain;
    phases.fsd = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10};  // ten entries: no terminator needed
    // Only -1 ends a list, so -2 is printed and this gives "-2;4".
    phases.sub = {-2, 4, -1};
    phases.t = 1000;
    phases.s[0] = 1010;
    phases.c[0] = 1050;
    phases.s[1] = 1100;
    phases.c[1] = 1160;
    phases.s[2] = 1200;
    phases.c[2] = 1270;
    Record secondOnly = plain;  // S3 without S2 is not shown; C2 without C3 is
    secondOnly.s[1] = 0;
    secondOnly.s[2] = 500;
    secondOnly.c[1] = 300;
    secondOnly.s[1] = 0;
    // For phases, 1010-1000=10, 1100-1050=50 and 1200-1160=40 give "10;50;40", and 1050-1010,
    // 1160-1100 and 1270-1200 give "40;60;70". For secondOnly, s[1] is zero, so only the gap 30 is
    // shown, while c[1]-s[1]=300-0 is still added as "50;300".
    const Case cases[] = {
            {"the Part's example", plain,
             "A\tY\t80\t60\t1\t2\t3\timg.id\t5;7\t-\t0\t12\t0\t31\t18\t0\t49\t41\t30\t50\t100\n"},
            {"nothing measured", empty,
             "E\tN\t-3\t0\t0\t0\t0\timg.id\t-\t-\t0\t0\t0\t0\t0\t0\t0\t0\t-\t-\t0\n"},
            {"three fast-tap phases", phases,
             "A\tY\t80\t60\t1\t2\t3\timg.id\t1;2;3;4;5;6;7;8;9;10\t-2;4\t0\t55\t2\t31\t18\t0\t49\t41\t"
             "10;50;40\t40;60;70\t100\n"},
            {"a later phase without the one before", secondOnly,
             "A\tY\t80\t60\t1\t2\t3\timg.id\t5;7\t-\t0\t12\t0\t31\t18\t0\t49\t41\t30\t50;300\t100\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const std::vector<uint8_t> bytes = c.record.bytes();
        EXPECT_EQ(c.columns, vek_kpi_record_columns(bytes.data()));
    }
}

// 25 columns need 24 tabs between them, and the header is 236 bytes in all, its last one a
// newline.
TEST(KpiRows, HeaderHas25ColumnsIn236Bytes) {
    const std::string header = vek_kpi_header();
    EXPECT_EQ(236u, header.size());
    EXPECT_EQ(24, std::count(header.begin(), header.end(), '\t'));
    EXPECT_EQ('\n', header.back());
}

// The tag is the text between "Manifesttag=" and the next ':'; here spaces and '/' become 'X'
// while '.', '-' and letters are kept. With no colon, no marker or nothing in between, the tag is
// empty.
TEST(KpiRows, ManifestTagFromBuildInformation) {
    const struct {
        const char* text;
        const char* tag;
    } cases[] = {
            {"info\ntype\nManifesttag=ab c/1:", "abXcX1"},
            {"Manifesttag=FPTA.4.2.17-00031:rest", "FPTA.4.2.17-00031"},
            {"Manifesttag=no colon", ""},
            {"no marker: here", ""},
            {"Manifesttag=:", ""},
            {"Manifesttag=../../etc/passwd:", "..X..XetcXpasswd"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(c.tag, vek_kpi_manifest_tag(c.text));
    }
    // A tag of 80 characters is cut to its first 63.
    const std::string longTag = "Manifesttag=" + std::string(80, 'x') + ":";
    EXPECT_EQ(std::string(63, 'x'), vek_kpi_manifest_tag(longTag.c_str()));
}

}  // namespace
