// imutool's arithmetic and callbacks, from its one source file.
#define main imutool_main
#include "imutool.cpp"
#undef main

#include <gtest/gtest.h>

namespace {

TEST(ImutoolUnitTest, Q16Conversion) {
    const struct {
        double value;
        int32_t q16;
    } cases[] = {
            {0.5 / 65536, 1}, {-0.5 / 65536, -1}, {0, 0},        {0.49 / 65536, 0},
            {1.0, 65536},     {-1.5, -98304},     {0.98, 64225}, {-0.098, -6423},
    };
    for (const auto& c : cases) EXPECT_EQ(c.q16, to_q16(c.value)) << c.value;
}

TEST(ImutoolUnitTest, StatisticsTruncateTowardZero) {
    axis_acc_s acc = {};
    accumulate(&acc, -3, 1, 100, ACCEL_FILTER_Q16, "Accel");
    accumulate(&acc, -4, 2, 100, ACCEL_FILTER_Q16, "Accel");
    int32_t avg[3];
    double sd[3];
    stats(&acc, avg, sd);
    EXPECT_EQ(-3, avg[0]);  // -7 / 2
    EXPECT_EQ(1, avg[1]);   // 3 / 2
    EXPECT_EQ(100, avg[2]);
    EXPECT_DOUBLE_EQ(sqrt(12.5 - 9.0), sd[0]);  // with the truncated average
    EXPECT_DOUBLE_EQ(0.0, sd[2]);
}

TEST(ImutoolUnitTest, FilterLimitsAreInclusive) {
    const struct {
        int32_t limit, value;
        bool kept;
    } cases[] = {
            {ACCEL_FILTER_Q16, 1285377, true},    {ACCEL_FILTER_Q16, -1285377, true},
            {ACCEL_FILTER_Q16, 1285378, false},   {GYRO_FILTER_Q16, 411775, true},
            {GYRO_FILTER_Q16, -411776, false},    {GYRO_FILTER_Q16, INT32_MIN, false},
            {ACCEL_FILTER_Q16, INT32_MIN, false}, {ACCEL_FILTER_Q16, INT32_MAX, false},
    };
    for (const auto& c : cases) {
        axis_acc_s acc = {};
        accumulate(&acc, 0, c.value, 0, c.limit, "x");
        EXPECT_EQ(c.kept ? 1 : 0, acc.count) << c.value;
        EXPECT_EQ(c.kept ? 0 : 1, acc.filtered) << c.value;
    }
}

// Records as the data file lays them out, and the fit's residuals on them.
TEST(ImutoolUnitTest, RecordLayoutAndResiduals) {
    uint8_t table[CAL_TABLE_SIZE] = {};
    const int32_t g = to_q16(9.80665);
    wr32(table + 8, (uint32_t)g);          // record 0: accelerometer Z
    wr32(table + 32 + 0, (uint32_t)(-g));  // record 1: accelerometer X
    double par[6] = {1, 1, 1, 0, 0, 0}, res[2];
    cal_imu_acc_err(par, 2, table, res, NULL);
    EXPECT_NEAR(0, res[0], 1e-5);
    EXPECT_NEAR(0, res[1], 1e-5);
    par[2] = 0.5;  // Z scale halved: record 0 falls short by half a g
    cal_imu_acc_err(par, 2, table, res, NULL);
    EXPECT_NEAR(9.80665 / 2, res[0], 1e-4);
}

// Indication items beyond the body are not read; report 3's accelerometer items are skipped.
TEST(ImutoolUnitTest, CalibrationCallbackUsesWhatTheBodyHolds) {
    cb_data_s cb = {};
    pthread_mutex_init(&cb.lock, NULL);
    cb.active = 1;
    memset(&g_acc, 0, sizeof(g_acc));
    g_temp_count = 0;
    auto indication = [&](uint8_t report, uint32_t announced,
                          std::vector<std::pair<uint8_t, uint8_t>> items) {
        const size_t size = 8 + IND_ITEM_SIZE * items.size();
        uint8_t* body = (uint8_t*)calloc(1, size);
        body[0] = report;
        wr32(body + 4, announced);
        for (size_t k = 0; k < items.size(); ++k) {
            body[8 + IND_ITEM_SIZE * k] = items[k].first;
            body[9 + IND_ITEM_SIZE * k] = items[k].second;
        }
        tesra_msg_header_s hdr = {0, SNS_SMGR_REPORT_IND, (uint16_t)size, 0};
        cal_notify_data_cb((intptr_t)&cb, &hdr, TESRA_MSG_TYPE_IND, body);
    };
    indication(1, 5, {{SENSOR_ACCEL, 0}});  // announces five, holds one
    EXPECT_EQ(1, g_acc.count);
    indication(3, 2, {{SENSOR_ACCEL, 1}, {SENSOR_ACCEL, 0}});
    EXPECT_EQ(1, g_acc.count);
    EXPECT_EQ(1, g_temp_count);
    cb.active = 0;
    indication(1, 1, {{SENSOR_ACCEL, 0}});  // inactive: nothing counted
    EXPECT_EQ(1, g_acc.count);
    pthread_mutex_destroy(&cb.lock);
}

// Values and sizes from the wire that once overflowed or over-read.
TEST(ImutoolUnitTest, HubValuesAtTheirLimits) {
    const struct {
        std::vector<uint8_t> body;
        int result;
    } responses[] = {{{0}, 0}, {{0, 9}, 0}, {{1, 7}, 7}, {{1}, 5}, {{}, 5}};
    for (const auto& c : responses) {
        std::vector<uint8_t> copy = c.body;  // exactly its size, so ASan sees an over-read
        uint8_t* body = copy.empty() ? nullptr : (uint8_t*)malloc(copy.size());
        if (body != nullptr) memcpy(body, copy.data(), copy.size());
        EXPECT_EQ(c.result, response_result(body, copy.size(), 2)) << c.body.size();
        free(body);
    }

    // A self-test status near INT32_MAX, and 2 (-12).
    for (uint32_t status : {0x7FFFFFFFu, 0xFFFFFFFFu, 2u}) {
        uint8_t* b = (uint8_t*)calloc(1, 12);
        wr32(b + 8, status);
        tesra_msg_header_s hdr = {0, SNS_SMGR_SINGLE_SENSOR_TEST, 12, 0};
        tesra_handle_s* none = NULL;
        notify_data_cb((intptr_t)&none, &hdr, TESRA_MSG_TYPE_RESP, b);
        EXPECT_EQ(status == 2u ? -12 : INT32_MIN, g_self_test_result) << status;
    }

    // Responses without a body.
    tesra_msg_header_s info = {SNS_SMGR_SVC, SNS_SMGR_SINGLE_SENSOR_INFO, 0, 0};
    tesra_handle_s* none = NULL;
    const uint32_t before = g_single_sensor_count;
    notify_data_cb((intptr_t)&none, &info, TESRA_MSG_TYPE_RESP, NULL);
    EXPECT_EQ(before + 1, g_single_sensor_count);
    info.msg_id = SNS_SMGR_ALL_SENSOR_INFO;
    notify_data_cb((intptr_t)&none, &info, TESRA_MSG_TYPE_RESP, NULL);
}

// Item 0 is printed whenever the body holds it, also with an item count of 0.
TEST(ImutoolUnitTest, ReportIndicationPrintsItemZero) {
    std::vector<uint8_t> body(8 + IND_ITEM_SIZE, 0);
    body[8] = SENSOR_ACCEL;
    wr32(body.data() + 8 + 12, (uint32_t)-65536);  // Z -1.0, printed negated
    for (uint32_t count : {0u, 1u}) {
        wr32(body.data() + 4, count);
        ::testing::internal::CaptureStdout();
        handle_process_smgr_report_ind(body.data(), body.size());
        const std::string out = ::testing::internal::GetCapturedStdout();
        EXPECT_NE(std::string::npos, out.find("Accel X: 0.000000 Y: 0.000000 Z: 1.000000")) << out;
    }
    ::testing::internal::CaptureStdout();
    handle_process_smgr_report_ind(body.data(), body.size() - 1);
    EXPECT_NE(std::string::npos,
              ::testing::internal::GetCapturedStdout().find("without a whole item"));
}

}  // namespace
