// Image files and stream checks of the pipeline client library.
#include <errno.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <system/camera_metadata_tags.h>
#include <system/graphics.h>
#include <unistd.h>

#include <fstream>
#include <functional>

#include "halvo/HalvoClientPeer.h"
#include "halvo/HalvoClientUtils.h"
#include "halvo/HalvoProtocol.h"
#include "halvo/HalvoStreams.h"

namespace {

using qocamera::StreamBuffer;
using qocamera::StreamConfiguration;

// The template is a char array because mkdtemp replaces the XXXXXX in place; each test gets a
// fresh directory, which TearDown removes.
class PpmTest : public ::testing::Test {
  protected:
    void SetUp() override {
        char tmpl[] = "/tmp/halvo-ppm-XXXXXX";
        ASSERT_NE(nullptr, mkdtemp(tmpl));
        mDir = tmpl;
    }
    void TearDown() override { system(("rm -rf " + mDir).c_str()); }
    std::string path(const std::string& name) { return mDir + "/" + name; }
    void write(const std::string& name, const std::string& bytes) {
        // The temporary stream is closed at the end of the statement, so the file is complete
        // before the next call reads it.
        std::ofstream(path(name), std::ios::binary) << bytes;
    }
    std::string mDir;
};

// A 4 x 2 NV21 image: grey luma ramps, neutral chroma, so RGB equals luma.
TEST_F(PpmTest, Nv21RoundTripAndDifference) {
    // For NV21 at 4 x 2, the luma plane is 4 bytes by 2 rows (8 bytes) and the chroma plane 4
    // bytes by 1 row (4 bytes): 12 bytes, exactly the vector below.
    const StreamConfiguration s =
            halvo_streams::tightStream(1, 4, 2, HAL_PIXEL_FORMAT_YCRCB_420_SP);
    std::vector<uint8_t> nv21 = {10, 20, 30, 40, 50, 60, 70, 80, 128, 128, 128, 128};
    // The buffer points into nv21's storage, so the in-place changes further down are what
    // comparePpm renders.
    StreamBuffer b{1, -1, nv21.data(), static_cast<uint32_t>(nv21.size())};
    ASSERT_EQ(0, halvo_client_utils::writePpm(path("out.ppm"), s, b));
    uint32_t w, h;
    std::vector<uint8_t> rgb;
    ASSERT_EQ(0, halvo_client_utils::readPpm(path("out.ppm"), &w, &h, &rgb));
    EXPECT_EQ(4u, w);
    EXPECT_EQ(2u, h);
    // The first two pixels have luma 10 and 20, so their RGB triples are (10,10,10) and
    // (20,20,20).
    EXPECT_EQ((std::vector<uint8_t>{10, 10, 10, 20, 20, 20}),
              std::vector<uint8_t>(rgb.begin(), rgb.begin() + 6));

    float diff = -1;
    ASSERT_EQ(0, halvo_client_utils::comparePpm(path("out.ppm"), s, b, &diff));
    // Comparing a buffer against its own rendering gives exactly 0.
    EXPECT_EQ(0.0f, diff);
    // Every luma sample 51 higher: the mean difference is 51 / 255 = 0.2.
    for (int i = 0; i < 8; ++i) nv21[i] += 51;
    ASSERT_EQ(0, halvo_client_utils::comparePpm(path("out.ppm"), s, b, &diff));
    EXPECT_FLOAT_EQ(0.2f, diff);
}

TEST_F(PpmTest, CompareFailures) {
    const StreamConfiguration s =
            halvo_streams::tightStream(1, 4, 2, HAL_PIXEL_FORMAT_YCRCB_420_SP);
    std::vector<uint8_t> nv21(12, 128);
    StreamBuffer b{1, -1, nv21.data(), static_cast<uint32_t>(nv21.size())};
    // 24 bytes is 3 * 4 * 2, the full RGB payload of a 4 x 2 image.
    const std::string pixels(24, 'x');
    struct Case {
        const char* name;
        std::string golden;  // file content; null golden name means no file
        bool present;
        int status;
        std::function<void(StreamBuffer*)> change;
    };
    // P5 is the grey type, not P6. A maximum of 65535 means 16-bit samples. substr(1) leaves 23
    // bytes. "2 4" has the same area but swapped sides. 65535 x 65535 would need 12,884,508,675
    // bytes against a 24-byte payload. A dataSize of 11 is one short of 12. Text after '#' is
    // skipped up to the end of its line.
    const std::vector<Case> cases = {
            {"missing golden", "", false, -ENOENT, nullptr},
            {"not a PPM", "P5\n4 2\n255\n" + pixels, true, -EINVAL, nullptr},
            {"16-bit PPM", "P6\n4 2\n65535\n" + pixels + pixels, true, -EINVAL, nullptr},
            {"short pixel data", "P6\n4 2\n255\n" + pixels.substr(1), true, -EINVAL, nullptr},
            {"bad width", "P6\n4x 2\n255\n" + pixels, true, -EINVAL, nullptr},
            {"size mismatch", "P6\n2 4\n255\n" + pixels, true, -EINVAL, nullptr},
            {"huge declared size, short file", "P6\n65535 65535\n255\n" + pixels, true, -EINVAL,
             nullptr},
            {"buffer too small", "P6\n4 2\n255\n" + pixels, true, -EINVAL,
             [](StreamBuffer* b) { b->dataSize = 11; }},
            {"null buffer", "P6\n4 2\n255\n" + pixels, true, -EINVAL,
             [](StreamBuffer* b) { b->data = nullptr; }},
            {"comments and a good file", "P6 # made by hand\n4 2\n# max\n255\n" + pixels, true, 0,
             nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Removing the previous case's file lets the missing-golden case see none; the ENOENT of
        // the first unlink is ignored.
        unlink(path("golden.ppm").c_str());
        if (c.present) write("golden.ppm", c.golden);
        StreamBuffer buffer = b;
        if (c.change) c.change(&buffer);
        // The sentinel shows whether a failing call wrote diffRatio: a failure must leave it at 7.
        float diff = 7.0f;
        EXPECT_EQ(c.status, halvo_client_utils::comparePpm(path("golden.ppm"), s, buffer, &diff));
        if (c.status != 0) {
            EXPECT_EQ(7.0f, diff);
        }
    }
    // Without an expected size, the file's length bounds what a header may declare.
    write("golden.ppm", "P6\n65535 65535\n255\n" + pixels);
    uint32_t w = 0, h = 0;
    std::vector<uint8_t> rgb;
    // With the expected size left at 0 x 0, the header is checked only against the file length,
    // and the call fails before rgb is filled.
    EXPECT_EQ(-EINVAL, halvo_client_utils::readPpm(path("golden.ppm"), &w, &h, &rgb));
    EXPECT_TRUE(rgb.empty());
}

TEST(HalvoStreamsTest, Checks) {
    // The tuples are format, width, height, direction (1 input, 0 output): flexible YUV out at 64
    // x 48 and 32 x 24, RAW16 out only at 64 x 48, RAW10 in only at 64 x 48.
    const std::vector<int32_t> offered = {35, 64, 48, 0, 32, 64, 48, 0,
                                          37, 64, 48, 1, 35, 32, 24, 0};
    const StreamConfiguration input = halvo_streams::tightStream(0, 64, 48, HAL_PIXEL_FORMAT_RAW10);
    struct Case {
        const char* name;
        StreamConfiguration input;
        std::vector<StreamConfiguration> outputs;
        bool ok;
    };
    StreamConfiguration narrowStride =
            halvo_streams::tightStream(1, 64, 48, HAL_PIXEL_FORMAT_RAW16);
    // RAW16 at width 64 needs 2 * 64 = 128 bytes a row, so 127 fails the layout check.
    narrowStride.image.planes[0].stride = 127;
    const std::vector<Case> cases = {
            {"YUV and RAW16 at the full size",
             input,
             {halvo_streams::tightStream(1, 64, 48, HAL_PIXEL_FORMAT_YCRCB_420_SP),
              halvo_streams::tightStream(2, 64, 48, HAL_PIXEL_FORMAT_RAW16)},
             true},
            {"a smaller YUV",
             input,
             {halvo_streams::tightStream(1, 32, 24, HAL_PIXEL_FORMAT_YCRCB_420_SP)},
             true},
            {"a size not offered",
             input,
             {halvo_streams::tightStream(1, 48, 32, HAL_PIXEL_FORMAT_YCRCB_420_SP)},
             false},
            {"RAW16 only offered at full size",
             input,
             {halvo_streams::tightStream(1, 32, 24, HAL_PIXEL_FORMAT_RAW16)},
             false},
            {"an output format the pipeline cannot write",
             input,
             {halvo_streams::tightStream(1, 64, 48, HAL_PIXEL_FORMAT_RAW10)},
             false},
            {"a stride too narrow", input, {narrowStride}, false},
            {"the same id twice",
             input,
             {halvo_streams::tightStream(1, 64, 48, HAL_PIXEL_FORMAT_YCRCB_420_SP),
              halvo_streams::tightStream(1, 64, 48, HAL_PIXEL_FORMAT_RAW16)},
             false},
            {"an output with the input's id",
             input,
             {halvo_streams::tightStream(0, 64, 48, HAL_PIXEL_FORMAT_RAW16)},
             false},
            {"no outputs", input, {}, false},
            {"an input that is not RAW10",
             halvo_streams::tightStream(0, 64, 48, HAL_PIXEL_FORMAT_RAW16),
             {halvo_streams::tightStream(1, 64, 48, HAL_PIXEL_FORMAT_RAW16)},
             false},
            {"an input size not offered",
             halvo_streams::tightStream(0, 32, 24, HAL_PIXEL_FORMAT_RAW10),
             {halvo_streams::tightStream(1, 32, 24, HAL_PIXEL_FORMAT_YCRCB_420_SP)},
             false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::string why;
        EXPECT_EQ(c.ok, halvo_streams::checkStreams(c.input, c.outputs, offered, &why)) << why;
        // A reason must be given exactly when a configuration is rejected, and none when it is
        // accepted.
        EXPECT_EQ(c.ok, why.empty()) << why;
    }
}

// Messages a pipeline may send, with values at the edges of their types: each request ends
// once, with a failed result where the pipeline said so, and nothing else is reported.
TEST(HalvoClientMessagesTest, StatusesFromTheWire) {
    android::HalvoEventLog listener;
    android::HalvoClientPeer client(&listener);
    // The statuses sit at the type's edges; only 0 yields a success. Any nonzero value, INT32_MAX
    // included, ends its request as failed.
    const std::vector<int32_t> statuses = {INT32_MIN, -22, INT32_MAX, 0};
    for (uint32_t id = 0; id < statuses.size(); ++id) {
        qocamera::CaptureRequest request;
        request.id = id;
        client.addPending(request);
        // The body is the request id, the status and the metadata as a blob; an empty blob is just
        // a zero length.
        halvo_protocol::Writer w(halvo_protocol::kResult);
        w.u32(id);
        w.i32(statuses[id]);
        w.blob({});
        client.receive(w.bytes.data(), w.bytes.size());
        // The first result removes the request from the pending map, so the repeat adds no event.
        client.receive(w.bytes.data(), w.bytes.size());  // a second result: no longer pending
    }
    halvo_protocol::Writer shutter(halvo_protocol::kShutter);
    shutter.u32(7);  // cut short: no timestamp
    client.receive(shutter.bytes.data(), shutter.bytes.size());
    // Exactly one event per id, in id order: neither the repeated results nor the short shutter
    // for id 7 add any.
    EXPECT_EQ((std::vector<std::string>{"failed 0", "failed 1", "failed 2", "result 3"}),
              listener.events);
}

}  // namespace
