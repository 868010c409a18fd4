/*
 * Tests lmmin against lmfit's defaults, two exact fits and each reachable outcome. The exact fits
 * build residuals from a known truth, an exponential curve and accelerometer readings with known
 * scale and bias, so the fitted parameters can be compared with it. Each outcome case picks a
 * callback and a control that force one outcome, then checks that its short and long messages
 * exist and match.
 */
#include "lmmin.h"

#include <gtest/gtest.h>
#include <math.h>

#include <algorithm>
#include <string>
#include <vector>

namespace {

// Points on y = a * exp(b * x) with a = 2, b = -0.5.
void exponential(const double* p, int m, const void* data, double* fvec, int*) {
    const double* xs = static_cast<const double*>(data);
    // The residual is truth minus model, so it is zero for every x exactly at p = (2, -0.5); the
    // start (1, 0) used in Fits is a flat line.
    for (int i = 0; i < m; ++i) fvec[i] = 2.0 * exp(-0.5 * xs[i]) - p[0] * exp(p[1] * xs[i]);
}

// Six accelerometer readings with scale (1.02, 0.97, 1.01) and bias (0.1, -0.2, 0.05): the
// fit must find the inverse.
void sphere(const double* p, int m, const void* data, double* fvec, int*) {
    const double* r = static_cast<const double*>(data);
    for (int i = 0; i < m; ++i) {
        // p[0..2] scale and p[3..5] offset each axis of a raw reading. The residual is g minus the
        // corrected magnitude, so a perfect calibration gives zero on all six faces.
        const double x = p[3] + p[0] * r[3 * i], y = p[4] + p[1] * r[3 * i + 1],
                     z = p[5] + p[2] * r[3 * i + 2];
        fvec[i] = 9.80665 - sqrt(x * x + y * y + z * z);
    }
}

// Sets the break flag on the first call, so lmmin ends before lmdif runs.
void stop(const double*, int m, const void*, double* fvec, int* userbreak) {
    for (int i = 0; i < m; ++i) fvec[i] = 1;
    *userbreak = 1;
}

TEST(LmminTest, DefaultsAreLmfits) {
    // 30 * DBL_EPSILON is 30 * 2.220446049250313e-16 = 6.661338147750939e-15.
    EXPECT_DOUBLE_EQ(6.661338147750939e-15, lm_control_double.ftol);
    EXPECT_DOUBLE_EQ(6.661338147750939e-15, lm_control_double.epsilon);
    EXPECT_EQ(100., lm_control_double.stepbound);
    EXPECT_EQ(100, lm_control_double.patience);
    EXPECT_EQ(1, lm_control_double.scale_diag);
}

TEST(LmminTest, Fits) {
    const double xs[6] = {0, 1, 2, 3, 4, 5};
    double p[2] = {1, 0};
    lm_status_struct status;
    lmmin(2, p, 6, xs, exponential, &lm_control_double, &status);
    EXPECT_NEAR(2.0, p[0], 1e-9);
    EXPECT_NEAR(-0.5, p[1], 1e-9);
    EXPECT_LT(status.fnorm, 1e-9);

    const double g = 9.80665, s[3] = {1.02, 0.97, 1.01}, b[3] = {0.1, -0.2, 0.05};
    double readings[18];
    for (int face = 0; face < 6; ++face) {
        for (int axis = 0; axis < 3; ++axis) {
            // face / 2 picks the axis pointing at gravity, and an odd face points it down. For
            // example, face 3 is axis 1 at -g, read as 0.97 * -9.80665 - 0.2.
            const double truth = axis == face / 2 ? (face % 2 ? -g : g) : 0;
            readings[3 * face + axis] = s[axis] * truth + b[axis];
        }
    }
    double q[6] = {1, 1, 1, 0, 0, 0};
    // Six readings for six parameters is allowed, since lmmin only requires m_dat >= n_par.
    lmmin(6, q, 6, readings, sphere, &lm_control_double, &status);
    for (int axis = 0; axis < 3; ++axis) {
        // Correcting s * t + b back to t needs scale 1/s and offset -b/s; for axis 0 these are
        // 1/1.02 and -0.1/1.02.
        EXPECT_NEAR(1 / s[axis], q[axis], 1e-9);
        EXPECT_NEAR(-b[axis] / s[axis], q[3 + axis], 1e-9);
    }
}

// The same curve with alternating noise: the fit converges to a non-zero minimum.
void noisyExponential(const double* p, int m, const void* data, double* fvec, int*) {
    const double* xs = static_cast<const double*>(data);
    for (int i = 0; i < m; ++i) {
        // Residuals alternate by 0.02 around the curve, so no parameters make them all zero and
        // the sum of squares stays above the underflow limit.
        fvec[i] = 2.0 * exp(-0.5 * xs[i]) + (i % 2 ? 0.01 : -0.01) - p[0] * exp(p[1] * xs[i]);
    }
}

void atZero(const double* p, int m, const void*, double* fvec, int*) {
    // At the start p = 3, every residual is already 0.
    for (int i = 0; i < m; ++i) fvec[i] = p[0] - 3;
}

void notANumber(const double* p, int m, const void*, double* fvec, int*) {
    // The residual is finite at the start 3, where it is -1, but a step toward the minimum at 4
    // passes 3.5 and yields NaN.
    for (int i = 0; i < m; ++i) fvec[i] = p[0] > 3.5 ? NAN : p[0] - 4;
}

TEST(LmminTest, Outcomes) {
    const double xs[6] = {0, 1, 2, 3, 4, 5};
    lm_control_struct impatient = lm_control_double;
    // maxfev becomes 1 * (2 + 1) = 3 evaluations for the two-parameter curve.
    impatient.patience = 1;
    struct Case {
        const char* name;
        int nPar, mDat;
        void (*evaluate)(const double*, int, const void*, double*, int*);
        const lm_control_struct* control;
        // Several outcomes are accepted where lmdif may stop by either test, since convergence can
        // be on the sum, the parameters or both.
        std::vector<int> outcomes;  // any of these
        const char* shortmsg;
    } cases[] = {
            {"start at zero", 1, 2, atZero, &lm_control_double, {0}, "found zero"},
            {"converged", 2, 6, noisyExponential, &lm_control_double, {1, 2, 3}, "converged"},
            {"call limit", 2, 6, exponential, &impatient, {5}, "call limit"},
            {"fewer data than parameters", 3, 2, stop, &lm_control_double, {10}, "invalid input"},
            {"user break", 1, 2, stop, &lm_control_double, {11}, "user break"},
            {"NaN", 1, 2, notANumber, &lm_control_double, {12}, "found nan"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Three slots, so the three-parameter case has a valid array even though lmmin rejects it
        // before use.
        double p[3] = {3, 0, 0};
        lm_status_struct status;
        lmmin(c.nPar, p, c.mDat, xs, c.evaluate, c.control, &status);
        EXPECT_NE(c.outcomes.end(), std::find(c.outcomes.begin(), c.outcomes.end(), status.outcome))
                << status.outcome;
        ASSERT_GE(status.outcome, 0);
        ASSERT_LE(status.outcome, 12);
        // find returning 0 means the short message starts with the expected text, so "converged"
        // matches any of the three converged messages.
        EXPECT_EQ(0u, std::string(lm_shortmsg[status.outcome]).find(c.shortmsg));
        EXPECT_NE(nullptr, lm_infmsg[status.outcome]);
    }
    double p[1] = {3};
    lm_status_struct status;
    // data may be null since only evaluate reads it. The break on the first evaluation leaves p
    // untouched.
    lmmin(1, p, 2, nullptr, stop, &lm_control_double, &status);
    EXPECT_EQ(1, status.userbreak);
    EXPECT_EQ(3, p[0]);
    EXPECT_STREQ("failed     (gtol<tol: cannot improve approximate solution any further)",
                 lm_infmsg[8]);
}

}  // namespace
