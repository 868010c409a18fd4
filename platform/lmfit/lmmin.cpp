/*
 * Fits parameters by least squares, wrapping MINPACK's lmdif from cminpack in lmfit's lmmin
 * interface and message tables. lmmin checks its arguments, clears the status and runs fit,
 * turning a failed allocation into outcome 9. fit allocates lmdif's work arrays and evaluates the
 * start once. If the start is already at zero it stops there; otherwise it runs lmdif and fills
 * the status. Every evaluation goes through residuals, which calls the user's evaluate with the
 * Call record as shared state and notes a break or a non-finite residual there. outcomeOf then
 * maps lmdif's info and that record to an index into lm_infmsg and lm_shortmsg.
 */
#include "lmmin.h"

#include <cminpack.h>
#include <float.h>
#include <math.h>

#include <cmath>
#include <new>
#include <vector>

// Fields in declaration order: the three tolerances and the finite-difference step are 30 *
// DBL_EPSILON, about 6.66e-15; msgfile, verbosity and the two maxpri fields are carried but never
// read by lmmin.
const lm_control_struct lm_control_double = {30 * DBL_EPSILON,
                                             30 * DBL_EPSILON,
                                             30 * DBL_EPSILON,
                                             30 * DBL_EPSILON,
                                             100.,
                                             100,
                                             1,
                                             NULL,
                                             0,
                                             -1,
                                             -1};

// Indexed by lm_status_struct::outcome, so the 13 entries must stay in the order of outcomes 0 to
// 12; lm_shortmsg below follows the same order.
const char* lm_infmsg[] = {"found zero (sum of squares below underflow limit)",
                           "converged  (the relative error in the sum of squares is at most tol)",
                           "converged  (the relative error of the parameter vector is at most tol)",
                           "converged  (both errors are at most tol)",
                           "trapped    (by degeneracy; increasing epsilon might help)",
                           "exhausted  (number of function calls exceeding preset patience)",
                           "failed     (ftol<tol: cannot reduce sum of squares any further)",
                           "failed     (xtol<tol: cannot improve approximate solution any further)",
                           "failed     (gtol<tol: cannot improve approximate solution any further)",
                           "crashed    (not enough memory)",
                           "exploded   (fatal coincidence between input parameters)",
                           "stopped    (break requested within function evaluation)",
                           "found nan  (function value is not-a-number or infinite)"};

const char* lm_shortmsg[] = {"found zero", "converged (f)", "converged (p)", "converged (2)",
                             "degenerate", "call limit",    "failed (f)",    "failed (p)",
                             "failed (o)", "no memory",     "invalid input", "user break",
                             "found nan"};

namespace {

// Only outcomes whose number differs from lmdif's info, or that lmdif never reports, are named;
// info 1 to 3 and 6 to 8 pass through unchanged as outcomes.
enum Outcome {
    kFoundZero = 0,
    kTrapped = 4,
    kCallLimit = 5,
    kNoMemory = 9,
    kInvalidInput = 10,
    kUserBreak = 11,
    kFoundNan = 12,
};

// Context handed to lmdif as its opaque pointer: the user's data and callback, plus what
// evaluations reported, which outcomeOf reads after lmdif returns.
struct Call {
    const void* data;
    void (*evaluate)(const double*, int, const void*, double*, int*);
    int userbreak = 0;
    bool nan = false;
};

// Callback for lmdif: runs the user's evaluate on x and returns -1 when evaluate sets the break
// flag or any of the m residuals is NaN or infinite. A negative return makes lmdif stop and return
// a negative info.
int residuals(void* p, int m, int /*n*/, const double* x, double* fvec, int /*iflag*/) {
    Call* call = static_cast<Call*>(p);
    call->evaluate(x, m, call->data, fvec, &call->userbreak);
    if (call->userbreak) return -1;
    for (int i = 0; i < m; ++i) {
        if (!std::isfinite(fvec[i])) {
            call->nan = true;
            return -1;
        }
    }
    return 0;
}

// MINPACK's info, as the outcome of the fit.
int outcomeOf(int info, const Call& call) {
    // Checked first because residuals returns -1 for a non-finite residual as well as for a break,
    // so a negative info alone cannot tell them apart.
    if (call.nan) return kFoundNan;
    if (info < 0 || call.userbreak) return kUserBreak;
    switch (info) {
        // lmdif reports 0 for improper input, such as a non-positive tolerance in control.
        case 0:
            return kInvalidInput;
        case 1:
        case 2:
        case 3:
            return info;  // converged
        case 4:
            return kTrapped;  // the residuals are orthogonal to the Jacobian
        case 5:
            return kCallLimit;
        default:
            return info;  // 6 to 8: failed (ftol, xtol, gtol)
    }
}

void fit(int n_par, double* par, int m_dat, const void* data,
         void (*evaluate)(const double*, int, const void*, double*, int*),
         const lm_control_struct* control, lm_status_struct* status) {
    Call call{data, evaluate};
    // fjac holds m_dat by n_par values, and the product is formed in size_t so it cannot overflow
    // int. Any failed allocation throws std::bad_alloc, which lmmin turns into outcome 9.
    std::vector<double> fvec(m_dat), diag(n_par, 1.0), fjac(size_t(m_dat) * n_par), qtf(n_par),
            wa1(n_par), wa2(n_par), wa3(n_par), wa4(m_dat);
    std::vector<int> ipvt(n_par);
    // A start already at zero needs no fit.
    if (residuals(&call, m_dat, n_par, par, fvec.data(), 1) != 0) {
        // The start failed to evaluate. Passing -1 lets outcomeOf report either the NaN or the
        // user break, and fnorm stays 0 from lmmin's reset.
        status->nfev = 1;
        status->userbreak = call.userbreak;
        status->outcome = outcomeOf(-1, call);
        return;
    }
    double start = 0;
    for (double f : fvec) start += f * f;
    // DBL_MIN, the smallest normal double, serves as the underflow limit. For example, residuals
    // of 1e-160 square to 1e-320, which is below it, so the fit ends at once with outcome 0.
    if (start <= DBL_MIN) {
        status->nfev = 1;
        status->outcome = kFoundZero;
        return;
    }
    int nfev = 0;
    // In MINPACK, mode 1 lets lmdif scale the variables internally. Mode 2 uses diag as given, and
    // diag is all 1.0 here, so there is no scaling.
    const int mode = control->scale_diag ? 1 : 2;
    // maxfev is patience * (n_par + 1): with the default patience 100 and two parameters, lmdif
    // may evaluate 300 times. stepbound is lmdif's factor, and nprint 0 asks for no progress
    // calls.
    int info = lmdif(residuals, &call, m_dat, n_par, par, fvec.data(), control->ftol, control->xtol,
                     control->gtol, control->patience * (n_par + 1), control->epsilon, diag.data(),
                     mode, control->stepbound, 0, &nfev, fjac.data(), m_dat, ipvt.data(),
                     qtf.data(), wa1.data(), wa2.data(), wa3.data(), wa4.data());
    double sum = 0;
    for (double f : fvec) sum += f * f;
    status->fnorm = sqrt(sum);
    // Adds the start evaluation made above, which lmdif does not count.
    status->nfev = nfev + 1;
    status->outcome = outcomeOf(info, call);
    // A sum of squares that reached the underflow limit is reported as found zero only over
    // converged or trapped outcomes. The call limit, the failures, a break and NaN are kept.
    if (sum <= DBL_MIN && status->outcome <= kTrapped) status->outcome = kFoundZero;
    status->userbreak = call.userbreak;
}

}  // namespace

void lmmin(int n_par, double* par, int m_dat, const void* data,
           void (*evaluate)(const double* par, int m_dat, const void* data, double* fvec,
                            int* userbreak),
           const lm_control_struct* control, lm_status_struct* status) {
    lm_status_struct ignored;
    // Lets the rest write status unconditionally when the caller passes NULL.
    if (status == NULL) status = &ignored;
    *status = {0, 0, 0, 0};
    // lmdif needs at least as many residuals as parameters. data may be NULL, since it is only
    // handed to evaluate.
    if (n_par <= 0 || m_dat < n_par || par == NULL || evaluate == NULL || control == NULL) {
        status->outcome = kInvalidInput;
        return;
    }
    // Only allocation failure is caught here; fit reports every other outcome through status.
    try {
        fit(n_par, par, m_dat, data, evaluate, control, status);
    } catch (const std::bad_alloc&) {
        status->outcome = kNoMemory;
    }
}
