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
            {ACCEL_FILTER_Q16, 1285377, true},  {ACCEL_FILTER_Q16, -1285377, true},
            {ACCEL_FILTER_Q16, 1285378, false}, {GYRO_FILTER_Q16, 411775, true},
            {GYRO_FILTER_Q16, -411776, false},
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

}  // namespace
